// Blobs as the publisher writes them, made again here so that these tests
// need nothing of the publisher: one gzip member with the publisher's fixed
// header, the content deflated at level 9 in pieces of 256 KiB, each with
// the 32 KiB before it as dictionary and ended with a sync flush but the
// last, and the CRC-32s of the pieces combined (cmd/zelvar-publish/blobs.cc).
#pragma once

#include <string>
#include <string_view>

namespace zelvar::test {

std::string pieceBlob(std::string_view content);

}  // namespace zelvar::test
