// ngtcp2's connection-close error, written against the installed version: 1.x renamed the type
// (ngtcp2_ccerr) and the calls that fill it. The client and the test router both use these.
#pragma once

#include <cstdint>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

namespace tarvek::link::quic {

#if NGTCP2_VERSION_NUM >= 0x010000
using CloseError = ngtcp2_ccerr;
inline void close_default(CloseError* e) { ngtcp2_ccerr_default(e); }
// `liberr` is an NGTCP2_ERR_ value; the library maps it to the transport error code that the peer
// sees.
inline void close_liberr(CloseError* e, int liberr) { ngtcp2_ccerr_set_liberr(e, liberr, nullptr, 0); }
inline void close_tls_alert(CloseError* e, std::uint8_t alert) { ngtcp2_ccerr_set_tls_alert(e, alert, nullptr, 0); }
// The structure points at the bytes of `reason` without copying them, so they must live until the
// close packet is written.
inline void close_application(CloseError* e, std::uint64_t code, std::string_view reason) {
  ngtcp2_ccerr_set_application_error(e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
}
// The structure is copied, but its reason pointer still refers to memory of the connection: read
// it before the connection is deleted.
inline CloseError received_close(ngtcp2_conn* c) { return *ngtcp2_conn_get_ccerr(c); }
// Both branches define the same names, so callers compile unchanged against either API.
inline constexpr auto CLOSE_TYPE_APPLICATION = NGTCP2_CCERR_TYPE_APPLICATION;
#else
using CloseError = ngtcp2_connection_close_error;
inline void close_default(CloseError* e) { ngtcp2_connection_close_error_default(e); }
inline void close_liberr(CloseError* e, int liberr) {
  ngtcp2_connection_close_error_set_transport_error_liberr(e, liberr, nullptr, 0);
}
inline void close_tls_alert(CloseError* e, std::uint8_t alert) {
  ngtcp2_connection_close_error_set_transport_error_tls_alert(e, alert, nullptr, 0);
}
inline void close_application(CloseError* e, std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error_set_application_error(e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
}
// The older call fills a structure of the caller instead of returning a pointer, so `e` needs no
// default first.
inline CloseError received_close(ngtcp2_conn* c) {
  CloseError e;
  ngtcp2_conn_get_connection_close_error(c, &e);
  return e;
}
inline constexpr auto CLOSE_TYPE_APPLICATION = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
#endif

}  // namespace tarvek::link::quic
