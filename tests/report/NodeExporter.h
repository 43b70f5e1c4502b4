// A private node_exporter for the tests: only its textfile collector, over a folder of the test's,
// on a free loopback port, stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>

#include "TestSupport.h"

namespace qm::test {

class NodeExporter {
 public:
  // Serves the *.prom files of `textfileDir`; throws std::runtime_error when it does not start.
  explicit NodeExporter(const std::string& textfileDir);
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;
  // Its /metrics page, fetched with curl; throws when the fetch fails.
  std::string Metrics() const;
  const std::string& Log() const { return log_; }

 private:
  TempDir dir_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qm::test
