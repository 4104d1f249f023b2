// The configuration file: one YAML document whose keys are all known, read
// with a size limit, and the default file written on the first start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace brivel::config {

// The file that is read, or written with the defaults, when neither
// --config nor BRIVEL_CONFIG_FILE names one.
inline constexpr std::string_view kImplicitConfigFile = "config.yaml";

// A configuration file larger than this is refused unread.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The text of the configuration file at `path`, or nothing when the file
// does not exist and was not named explicitly. Fails for an empty `path`,
// and with the cause when the file cannot be read.
Result<std::optional<std::string>> ReadFile(std::string_view path, bool explicit_file);

// Applies the one YAML document `yaml_text` to `config`: every key present
// replaces its setting, absent and empty values leave it. Refused, with
// `config` left unchanged and an error saying what is wrong:
//   - no document at all;
//   - a syntax error, an unknown or repeated key, a value of the wrong type
//     (the error gives the line);
//   - a second document, even an empty one;
//   - a duration that does not parse (the error names the key).
// The documents are counted with a bounded number of parser steps, so no
// text makes the decoder loop.
Status DecodeFile(std::string_view yaml_text, Config& config);

// The default file's content for the given settings.
std::string DefaultFileContent(const Config& defaults);

// Creates the file `path` (mode 0600, missing directories 0750) with the
// given settings, complete or not at all. An existing file is left alone and
// counts as success. A failure says whether the directory or the file could
// not be created and carries the cause.
Status WriteDefaultFile(const std::string& path, const Config& defaults);

}  // namespace brivel::config
