// Fuzz target for the model-world snapshot loader: any file content is
// answered with a Status, a refused file leaves the world as it was, and an
// accepted snapshot saves and loads back to the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "runtime/model_world.h"
#include "runtime/model_world_codec.h"
#include "storage/status.h"

namespace {

std::filesystem::path scratch(const char* name) {
  return std::filesystem::temp_directory_path() /
         ("veloradb-model-world-fuzz-" + std::to_string(::getpid()) + "-" + name);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // One line through the record decoder alone.
  velora::model_world_codec::Record record;
  const std::string_view first_line = bytes.substr(0, bytes.find('\n'));
  if (!first_line.empty()) {
    const velora::Status s = velora::model_world_codec::decode_line(first_line, &record);
    if (!s.ok() && !s.is(velora::StatusCode::corruption)) std::abort();
  }

  // The whole content as a snapshot file.
  const std::filesystem::path input = scratch("input");
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  velora::ModelWorld world;
  velora::ModelWorldNode node;
  node.statement = "before";
  world.add(node, "seed");
  const uint64_t hash_before = world.event_log_hash();
  const velora::Status status = world.load(input);
  if (!status.ok()) {
    if (world.nodes.size() != 1 || world.events.size() != 1 || world.next_id != 2 ||
        world.event_log_hash() != hash_before) {
      std::abort();
    }
    return 0;
  }

  const std::filesystem::path first = scratch("first");
  const std::filesystem::path second = scratch("second");
  if (!world.save(first).ok()) std::abort();
  velora::ModelWorld reloaded;
  if (!reloaded.load(first).ok()) std::abort();
  if (reloaded.next_id != world.next_id || reloaded.event_log_hash() != world.event_log_hash()) {
    std::abort();
  }
  if (!reloaded.save(second).ok()) std::abort();
  if (read_file(first) != read_file(second)) std::abort();
  return 0;
}
