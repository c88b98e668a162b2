// The table that the build's packing step generates from frontend/dist: each file's name and its
// gzip-compressed bytes, kept in the program's image.
#pragma once

#include <cstddef>

namespace lumora::server::assets {

struct PackedAsset {
  const char* name;
  const char* data;
  std::size_t size;
};

extern const PackedAsset packedAssets[];
extern const std::size_t packedAssetCount;

}  // namespace lumora::server::assets
