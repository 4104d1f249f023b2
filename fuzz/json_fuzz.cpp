// The strict JSON decoder, the object reader on what it decodes, and the UTF-8 helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "platform/encoding/json.hpp"

namespace {

using brivel::platform::CutUtf8;
using brivel::platform::DecodeJsonStrict;
using brivel::platform::EncodeJson;
using brivel::platform::IsValidUtf8;
using brivel::platform::JsonObjectReader;

constexpr std::size_t kMaxBytes = 1 << 20;

void ReadAsObject(const nlohmann::json& value) {
  std::string text;
  std::optional<std::string> optional_text;
  std::int64_t number = 0;
  std::optional<std::int64_t> optional_number;
  bool flag = false;
  std::optional<bool> optional_flag;
  std::vector<std::string> list;
  std::optional<nlohmann::json> raw;
  JsonObjectReader reader(value);
  reader.String("name", text);
  reader.OptionalString("note", optional_text);
  reader.Int("ttl", number);
  reader.OptionalInt("port", optional_number);
  reader.Bool("enabled", flag);
  reader.OptionalBool("proxied", optional_flag);
  reader.StringList("tags", list);
  reader.Raw("config", raw);
  const auto status = reader.Finish();
  if (!status) FUZZ_CHECK(!status.error().Message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brivel::fuzz::Text(data, size);

  const std::string_view cut = CutUtf8(text, size / 2);
  FUZZ_CHECK(cut.size() <= size / 2 && text.starts_with(cut));
  const bool valid_utf8 = IsValidUtf8(text);
  if (valid_utf8) FUZZ_CHECK(IsValidUtf8(cut));

  auto decoded = DecodeJsonStrict(text, kMaxBytes);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(valid_utf8);  // strings must be valid UTF-8, so the whole text is
  ReadAsObject(*decoded);
  // What the encoder writes decodes strictly to the same value.
  const std::string encoded = EncodeJson(*decoded);
  FUZZ_CHECK(IsValidUtf8(encoded));
  auto again = DecodeJsonStrict(encoded, encoded.size());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  return 0;
}
