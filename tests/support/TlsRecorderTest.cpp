// The TLS recorder against OpenLDAP's own ldapsearch, in a clean environment of its own: it sees
// a client certificate exactly when one is presented, answers the search, and in silent mode
// answers nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "TlsRecorder.h"

namespace qm::test {
namespace {

TEST(TlsRecorder, RecordsTheClientCertificateExactlyWhenOneIsPresented) {
  TempDir certs;
  MakeCertificates(certs.Path(), "127.0.0.1", "IP:127.0.0.1");
  MakeClientCertificate(certs.Path(), "Recorder Client");
  TempDir home;
  struct Case {
    const char* name;
    std::string certificate;  // LDAPTLS_* settings for ldapsearch
    std::string subject;      // as recorded
  };
  const Case cases[] = {
      {"no certificate", "", ""},
      {"a client certificate",
       "LDAPTLS_CERT=" + certs.Path() + "/client.pem LDAPTLS_KEY=" + certs.Path() + "/client.key",
       "CN=Recorder Client"},
  };
  for (const Case& c : cases) {
    TlsRecorder recorder(TlsRecorder::Mode::kHandshake, certs.Path());
    std::string command = "cd " + home.Path() +
                          " && env -i PATH=/usr/bin:/bin HOME=" + home.Path() +
                          " LDAPTLS_REQCERT=never " + c.certificate + " ldapsearch -x -H " +
                          recorder.Url() + " -b o=T -s base > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << c.name << ": the search was not answered";
    auto connections = recorder.Connections();
    ASSERT_EQ(connections.size(), 1u) << c.name;
    EXPECT_TRUE(connections[0].handshake) << c.name;
    EXPECT_TRUE(connections[0].ended) << c.name;
    EXPECT_EQ(connections[0].clientSubject, c.subject) << c.name;
  }
}

TEST(TlsRecorder, ASilentRecorderCountsConnectionsAndAnswersNothing) {
  TlsRecorder recorder(TlsRecorder::Mode::kSilent);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(recorder.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  pollfd answer{fd, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 300), 0) << "the silent recorder answered";
  close(fd);
  auto connections = recorder.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections[0].handshake);
  EXPECT_TRUE(connections[0].ended);
}

}  // namespace
}  // namespace qm::test
