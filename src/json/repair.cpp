// The lenient reading of strings: the text is mended where the decoder
// forgives it (invalid UTF-8, unpaired surrogate escapes) and parsed again.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"
#include "json/internal.h"

namespace txg::json::internal {

// Copies the text into out in one pass, with in_string deciding which bytes may be mended. The
// result is true only when something was replaced, so callers parse again only then. A bad byte
// grows from one to three, so offsets into out need not match s.
bool Repair(std::string_view s, std::string& out) {
  auto hex4 = [&](size_t i, unsigned* cp) {
    if (i + 4 > s.size()) return false;
    unsigned v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const int digit = text::HexValue(s[k]);
      if (digit < 0) return false;
      v = (v << 4) | static_cast<unsigned>(digit);
    }
    *cp = v;
    return true;
  };
  bool changed = false;
  bool in_string = false;
  out.clear();
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // Bytes outside strings pass unchanged, so invalid UTF-8 there still fails the second parse.
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      unsigned cp = 0, low = 0;
      if (i + 1 < s.size() && s[i + 1] == 'u' && hex4(i + 2, &cp) && cp >= 0xD800 && cp <= 0xDFFF) {
        if (cp < 0xDC00 && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            hex4(i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
          changed = true;
        }
      } else {
        // The escaped byte goes along with its backslash, so \" does not end the string; min
        // covers a backslash that ends the text.
        out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else if (size_t len = Utf8Len(p + i, s.size() - i); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
      changed = true;
    }
  }
  return changed;
}

}  // namespace txg::json::internal
