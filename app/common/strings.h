#pragma once

// Text checks and shaping shared by the app.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::common {

// The MD5 digest of the text's bytes as 32 lower-case hexadecimal characters.
std::string toMd5(std::string_view text);
// A URI with the scheme http, https or ftp and a host.
bool isUrl(std::string_view text);
// Ends with ".svg" (case matters).
bool isSvg(std::string_view text);
// The bytes of a data URL's payload (after the first "base64," to the end of that line), decoded
// as standard base64; nothing when there is none or it does not decode (logged at debug level).
std::optional<std::string> getBase64(std::string_view text);

// `text` trimmed when it holds more than white space, else the first such alternative, trimmed,
// else the empty text.
std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& alternatives = {});
// The label of a copy: "Name(1)" becomes "Name(2)", anything else gets "(1)". Throws FormatError
// when the bracketed number does not fit a signed 64-bit integer.
std::string getOverwriteLabel(std::string_view label);

// White space at both ends removed (the Unicode white space of the texts the app handles).
std::string trim(std::string_view text);
bool isBlank(std::string_view text);
// The byte length of the white-space character at byte i, 0 when there is none.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i);
bool isValidUtf8(std::string_view text);
// Every piece between separators, empty ones included (one piece for a text without any).
std::vector<std::string_view> splitAll(std::string_view text, char separator);

// RFC 4648 base64 with the URL-safe alphabet and padding, and its strict reverse (nothing for
// any malformed input).
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace app::common
