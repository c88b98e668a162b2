// Content types: by file extension from a fixed table, else by sniffing the first 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace lumora::server {

// "" when the extension is not in the table.
std::string TypeByExtension(std::string_view name);
// The WHATWG MIME sniffing subset for the first 512 bytes; "application/octet-stream" at worst.
std::string DetectContentType(std::string_view data);

}  // namespace lumora::server
