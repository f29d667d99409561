// Fuzz target: the frame line reader on arbitrary lines.
//
// parse_frame_line must never crash, must leave its output alone when it
// refuses a line, and must only accept a line whose payload really has the
// declared length and checksum. Any input taken as a payload must survive
// make_frame and parse_frame_line unchanged.
//
// Build: `make fuzz` (clang, libFuzzer, ASan+UBSan; see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/codec.h"
#include "storage/hash.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Arbitrary bytes as one line.
  const std::string sentinel = "untouched";
  std::string payload = sentinel;
  if (velora::parse_frame_line(input, &payload)) {
    check(input.size() >= payload.size());
    check(input.substr(input.size() - payload.size()) == payload);
    check(input.substr(0, input.size() - payload.size()).find('|') != std::string_view::npos);
  } else {
    check(payload == sentinel);
  }

  // Arbitrary bytes as a payload.
  std::string frame = velora::make_frame(input);
  check(!frame.empty() && frame.back() == '\n');
  frame.pop_back();
  std::string reread;
  check(velora::parse_frame_line(frame, &reread));
  check(reread == input);
  // One flipped payload bit must be noticed.
  if (size > 0) {
    frame[frame.size() - 1] = static_cast<char>(frame[frame.size() - 1] ^ 1);
    std::string damaged = sentinel;
    check(!velora::parse_frame_line(frame, &damaged));
    check(damaged == sentinel);
  }
  return 0;
}
