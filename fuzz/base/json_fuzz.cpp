// Reads arbitrary bytes as a JSON document into a record with every kind of member, then writes it back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {
struct Leaf {
  std::string Text;
  int Number = 0;
  BRENVO_RECORD(Leaf, BRENVO_FIELD(Text, "text"), BRENVO_FIELD(Number, "number"))
};
struct Doc {
  std::string Name;
  bool Flag = false;
  double Ratio = 0;
  uint32_t Count = 0;
  std::optional<std::vector<Leaf>> Leaves;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<Leaf> Extra;
  base::json::Any Anything;
  base::json::RawMessage Raw;
  BRENVO_RECORD(Doc, BRENVO_FIELD(Name, "name"), BRENVO_FIELD(Flag, "flag"), BRENVO_FIELD(Ratio, "ratio"),
                BRENVO_FIELD(Count, "count"), BRENVO_FIELD(Leaves, "leaves"), BRENVO_FIELD(Labels, "labels"),
                BRENVO_FIELD(Extra, "extra"), BRENVO_FIELD(Anything, "anything"), BRENVO_FIELD(Raw, "raw"))
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::json::Unmarshal<Doc>(text);
  if (doc.ok()) {
    std::string out = base::json::MarshalIndent(*doc);
    auto again = base::json::Unmarshal<Doc>(out);
    if (!again.ok()) __builtin_trap();  // what we write we must read
  }
  return 0;
}
