#include "ClientStatus.h"

namespace qm {

const char* StatusText(DirStatus status) {
  switch (status) {
#define QM_STATUS_CASE(name, code, text) \
  case code:                             \
    return text;
    QM_STATUS_LIST(QM_STATUS_CASE)
#undef QM_STATUS_CASE
  }
  return "unknown status";
}

}  // namespace qm
