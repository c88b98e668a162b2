#include "util/tls_constants/tls_version.hpp"

namespace lumora::util::tls {

std::string String(TLSVersion v) {
  switch (v) {
    case TLSv10: return "TLSv1";
    case TLSv11: return "TLSv1.1";
    case TLSv12: return "TLSv1.2";
    case TLSv13: return "TLSv1.3";
    default: return "Not specified";
  }
}

}  // namespace lumora::util::tls
