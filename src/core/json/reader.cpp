/*
 * Parses JSON held in memory by moving one cursor, pos_, forward over the bytes and handing over
 * each value as it is reached. The typed reads and the begin calls ask peek for the type, then let
 * scan_number, scan_string or expect_literal consume the token, or enter open a level. Inside a
 * container, next_key and next_element handle the separators and the closing bracket, guided by
 * depth_ and that level's flag in first_. A failure is returned as an Error and the cursor is not
 * rewound. Line and column are worked out from the offset only when an error is built.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace carrivo::json {

std::string Error::message() const { return fmt::format("{} at line {} column {}", text_, line_, column_); }

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a byte that is no hex digit, so the caller must test the sign before
// using the result; 'c' and 'C' both give 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range of cp picks the shortest form; the lead byte takes the top bits and each later byte
// takes six. 0x20AC needs three bytes: its top bits are 2, giving E2, the middle six are 2, giving
// 82, and the low six are 0x2C, giving AC. Surrogates and values above 0x10FFFF are not checked
// here; scan_string rules them out before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Where char is signed, a byte such as 0xE2 would compare as negative and miss the ranges below,
  // hence the cast.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because a pair starting with them could only spell a value below 0x80.
  // Bytes 80 to BF only continue a sequence, so they fall through to the final else as well.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Narrowing the second byte is enough to exclude the bad values: E0 9F BF would spell 0x7FF,
    // which fits in two bytes, and ED A0 80 would spell 0xD800.
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before b(1) is read, since the text may end inside the sequence.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

Error Reader::error_at(std::size_t pos, std::string text) const {
  pos = std::min(pos, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::move(text), line, pos - line_start);
}

Error Reader::error(std::string text) const { return error_at(pos_, std::move(text)); }

// Counts the offending byte as read, so the column points at it: in "01" the cursor stands at
// offset 1 and the error says column 2. At the end of the text there is no such byte and the
// offset stays as it is.
Error Reader::peek_error(std::string text) const {
  return error_at(at_end() ? pos_ : pos_ + 1, std::move(text));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Result<Type> Reader::peek() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  // One byte settles the type, because no two JSON types share a first byte. The rest is checked
  // by the method that consumes the value, so "nul" counts as Type::Null here and fails later in
  // expect_literal.
  switch (text_[pos_]) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Bool;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Type::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

// Advances byte by byte, so an error points at the first mismatch: "trux" read as "true" fails at
// column 4. What follows the word is not looked at; the next separator check or finish refuses it.
Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// The cursor must stand on '-' or a digit, as it does after peek has said Type::Number; the first
// byte is read without an end check. Only the grammar is checked and the text marked out, while
// conversion and range are left to read_integer.
Result<Reader::Number> Reader::scan_number() {
  std::size_t start = pos_;
  Number n;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" does not.
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(peek_error("invalid number"));
  }
  if (!at_end() && text_[pos_] == '.') {
    n.integer = false;
    ++pos_;
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  // A view into the caller's bytes with the sign included, which read_integer passes to from_chars
  // as it is.
  n.text = text_.substr(start, pos_ - start);
  return n;
}

// One loop over the bytes of the string, the reader's hot path: copied in runs between escapes, with
// each escape and UTF-8 check inline rather than behind calls.
Result<void> Reader::scan_string(std::string* out) {
  std::size_t run = pos_;  // start of the bytes not yet copied
  auto flush = [&] {
    if (out) out->append(text_.data() + run, pos_ - run);
  };
  while (true) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      // Copies the last run before the cursor passes the quote, so the quote stays out of the
      // result.
      flush();
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence is stepped over whole and stays in the current run, so its bytes are
      // copied later with their neighbours.
      std::size_t len = utf8_sequence(text_.substr(pos_));
      if (len == 0) return std::unexpected(peek_error("invalid unicode code point"));
      pos_ += len;
      continue;
    }
    // An escape.
    flush();
    // The run was flushed with the cursor still on the backslash. From here until run is set
    // again, the escape's own bytes must not be flushed.
    ++pos_;
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_];
    // Zero can stand for "not a simple escape" because none of the one-letter escapes decodes to a
    // zero byte; only 'u' leaves it at zero and goes on to the hex digits.
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return std::unexpected(peek_error("invalid escape"));
    }
    ++pos_;
    if (simple) {
      if (out) out->push_back(simple);
      run = pos_;
      continue;
    }
    // Reads exactly four digits and leaves the cursor after them, or on the digit that failed. It
    // serves both halves of a surrogate pair.
    auto hex4 = [&]() -> Result<std::uint32_t> {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        int h = hex_value(text_[pos_]);
        if (h < 0) return std::unexpected(peek_error("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return v;
    };
    auto cp = hex4();
    if (!cp) return std::unexpected(cp.error());
    std::uint32_t code = *cp;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::unexpected(error("lone trailing surrogate in hex escape"));
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      // After a leading surrogate, text that ends at once or after a lone backslash is reported as
      // cut off, not as a lone surrogate. The test also makes the read of pos_ + 1 below stay
      // within the text.
      if (at_end() || (text_[pos_] == '\\' && pos_ + 1 >= text_.size())) {
        return std::unexpected(error_at(text_.size(), "EOF while parsing a string"));
      }
      if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return std::unexpected(error("lone leading surrogate in hex escape"));
      }
      pos_ += 2;
      auto low = hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
      }
      // Each half carries ten bits. D83D gives 0x3D, shifted to 0xF400, and DE00 gives 0x200; with
      // 0x10000 added the code is 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) append_utf8(*out, code);
    run = pos_;
  }
}

Result<void> Reader::read_null() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Null) return std::unexpected(invalid_type("null"));
  return expect_literal("null");
}

Result<bool> Reader::read_bool() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Bool) return std::unexpected(invalid_type("a boolean"));
  // The first letter only chooses which word to expect; expect_literal still checks all of it.
  bool value = text_[pos_] == 't';
  if (auto r = expect_literal(value ? "true" : "false"); !r) return std::unexpected(r.error());
  return value;
}

Result<std::string> Reader::read_string() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::String) return std::unexpected(invalid_type("a string"));
  // Steps over the opening quote, since scan_string starts at the first byte of the content.
  ++pos_;
  std::string out;
  if (auto r = scan_string(&out); !r) return std::unexpected(r.error());
  return out;
}

// Scans the number as text first and converts it afterwards, so range errors can quote it exactly
// as written. The whole number is consumed by then, which puts the error column on its last byte.
// type_name is used only in messages.
template <class T>
Result<T> Reader::read_integer(std::string_view type_name) {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Number) return std::unexpected(invalid_type(type_name));
  auto n = scan_number();
  if (!n) return std::unexpected(n.error());
  if (!n->integer) {
    return std::unexpected(
        error(fmt::format("invalid type: floating point `{}`, expected {}", n->text, type_name)));
  }
  auto out_of_range = [&] {
    return std::unexpected(
        error(fmt::format("invalid value: integer `{}`, expected {}", n->text, type_name)));
  };
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  // Negative numbers go through int64_t because from_chars accepts a minus sign only for signed
  // types.
  if (n->negative) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || p != last) return out_of_range();
    // "-0" gives v == 0 and is accepted for unsigned types too, whereas "-1" is refused.
    if (v < 0 && !std::numeric_limits<T>::is_signed) return out_of_range();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return out_of_range();
    return static_cast<T>(v);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last) return out_of_range();
  // Anything up to the uint64_t maximum parses above, so the limit of T is applied here:
  // 4294967296 parses but is refused for u32. Larger values already failed in from_chars.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
  return static_cast<T>(v);
}

Result<std::uint32_t> Reader::read_u32() { return read_integer<std::uint32_t>("u32"); }
Result<std::uint64_t> Reader::read_u64() { return read_integer<std::uint64_t>("u64"); }
Result<std::int64_t> Reader::read_i64() { return read_integer<std::int64_t>("i64"); }

Result<bool> Reader::take_null() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Null) return false;
  if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
  return true;
}

// The caller has checked that the cursor is on '[' or '{'. The depth is tested before it grows, so
// depth_ never exceeds kMaxDepth and first_, with kMaxDepth + 1 entries, can be indexed by it
// directly.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  // An earlier container at the same depth may have left this flag false, so it is set afresh.
  first_[depth_] = true;
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

Result<void> Reader::begin_array(std::string_view expected) {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Type::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

Result<std::optional<std::string>> Reader::next_key() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  // Closing is tested before the comma, so "{}" and a finished object both end here. The level is
  // popped at once; another call would act on the enclosing container.
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (!first_[depth_]) {
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  std::string key;
  if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  // From now on this level needs a comma before the next key. The flag is set before the value is
  // read, and a container opened as the value uses its own flag one level up.
  first_[depth_] = false;
  return key;
}

Result<bool> Reader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // A comma is looked for only after the first element. In "[,1]" this method therefore returns
  // true, and the read that follows refuses the comma with "expected value".
  if (!first_[depth_]) {
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a list"));
    if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  first_[depth_] = false;
  return true;
}

Result<std::string_view> Reader::skip_value() {
  // Walks nested values in a loop instead of by recursion, so depth costs no stack. For "[1,{}]"
  // it enters level 1, scans 1, enters level 2, closes it through next_key, then closes level 1
  // through next_element; depth_ is back at base and the loop ends.
  const std::size_t base = depth_;
  // Which open levels (above base) are objects; levels are bounded by kMaxDepth.
  bool object_at[kMaxDepth + 1] = {};
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  // Taken after peek has skipped whitespace, so the returned text starts on the value's first
  // byte.
  const std::size_t start = pos_;
  while (true) {
    // Read (or open) one value.
    switch (*t) {
      case Type::Null:
        if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
        break;
      case Type::Bool:
        if (auto r = expect_literal(text_[pos_] == 't' ? "true" : "false"); !r) {
          return std::unexpected(r.error());
        }
        break;
      case Type::Number:
        if (auto r = scan_number(); !r) return std::unexpected(r.error());
        break;
      case Type::String:
        ++pos_;
        if (auto r = scan_string(nullptr); !r) return std::unexpected(r.error());
        break;
      case Type::Array:
      case Type::Object:
        if (auto r = enter(); !r) return std::unexpected(r.error());
        // enter has already raised depth_, so this marks the level just opened; the loop below
        // reads it to choose between next_key and next_element.
        object_at[depth_] = *t == Type::Object;
        break;
    }
    // Find the next value to read, closing finished levels.
    bool more = false;
    // One pass may close several levels, as after the 1 in "[[1]]". A scalar at the base level
    // skips this loop and ends the walk. Levels opened by the caller are never closed here.
    while (depth_ > base && !more) {
      if (object_at[depth_]) {
        auto k = next_key();
        if (!k) return std::unexpected(k.error());
        more = k->has_value();
      } else {
        auto e = next_element();
        if (!e) return std::unexpected(e.error());
        more = *e;
      }
    }
    if (!more) break;
    t = peek();
    if (!t) return std::unexpected(t.error());
  }
  return text_.substr(start, pos_ - start);
}

Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Result<std::string> Reader::describe_next() {
  // Scalars are consumed and described by their content, but arrays and objects are left standing
  // at their bracket. A malformed scalar yields its own syntax error instead of a description.
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Type::Null:
      if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
      return std::string("null");
    case Type::Bool: {
      bool v = text_[pos_] == 't';
      if (auto r = expect_literal(v ? "true" : "false"); !r) return std::unexpected(r.error());
      return std::string(v ? "boolean `true`" : "boolean `false`");
    }
    case Type::Number: {
      auto n = scan_number();
      if (!n) return std::unexpected(n.error());
      return fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
    }
    case Type::String: {
      ++pos_;
      std::string s;
      if (auto r = scan_string(&s); !r) return std::unexpected(r.error());
      return fmt::format("string \"{}\"", text::sanitize_for_terminal(s));
    }
    case Type::Array:
      return std::string("sequence");
    case Type::Object:
      return std::string("map");
  }
  return std::string("value");
}

Error Reader::invalid_type(std::string_view expected) {
  // The type is noted first because describe_next moves past a scalar. A scalar's error then sits
  // on its last byte, column 4 for "null", while a container's sits on its bracket, column 1 for
  // "[1]".
  auto t = peek();
  bool container = t && (*t == Type::Array || *t == Type::Object);
  auto found = describe_next();
  if (!found) return found.error();
  std::string text = fmt::format("invalid type: {}, expected {}", *found, expected);
  return container ? peek_error(std::move(text)) : error(std::move(text));
}

}  // namespace carrivo::json
