// The MWV1 text form of single model-world records (the file layout is
// described in runtime/model_world.h). Shared by save, which writes the
// lines, and load, which reads them back one at a time.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "runtime/model_world.h"
#include "storage/status.h"

namespace velora::model_world_codec {

// The first line of every snapshot.
inline constexpr std::string_view kHeader = "MWV1";

// Appends the NODE or EVENT line of a record, line feed included.
void append_node_line(const ModelWorldNode& node, std::string* out);
void append_event_line(const ModelWorldEvent& event, std::string* out);

using Record = std::variant<ModelWorldNode, ModelWorldEvent>;

// Reads one non-empty line (without its line feed) into `*record`. Fails with
// corruption on the first missing or malformed token. Every list is read
// element by element, so a count in the file never sizes an allocation; a
// count larger than the elements present fails at the first missing one.
// Tokens after the last field are ignored. The event checksum is not checked.
Status decode_line(std::string_view line, Record* record);

}  // namespace velora::model_world_codec
