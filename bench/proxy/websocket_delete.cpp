// Emits the WebSocket deleter the benchmark tool links against; without it, some link orders of
// the tool leave std::default_delete<WebSocket> undefined.
#include <memory>
#include "server/http/websocket.hpp"
template struct std::default_delete<lumora::server::http::WebSocket>;
