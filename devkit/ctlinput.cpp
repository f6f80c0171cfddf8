// Reading the operator's input, and locating JSON syntax errors in it.
#include "devkit/ctlinput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "types/recordfile.h"

namespace devkit::ctl {

types::Result<std::string> ReadBounded(int fd, const std::string& source, size_t bound) {
  std::string text;
  char buf[65536];
  // One byte past the bound is enough to know that the input is over it.
  while (text.size() <= bound) {
    // With a bound of 10 and 10 bytes held, one more byte is asked for. End of input then returns
    // the text, while a further byte makes 11 and ends the loop in the refusal.
    const size_t want = std::min(sizeof buf, bound + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    // A read interrupted by a signal before it delivered data has lost nothing, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return types::Error{types::SysErrorText("read", source, errno)};
    // The only successful way out: the end was reached with at most `bound` bytes held.
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
  return types::Error{source + " holds more than " + std::to_string(bound) +
                      " bytes, the most the agents read of a record; reading stopped there"};
}

std::string SourceName(const std::string& file) { return file == kStandardInputArg ? kStandardInput : file; }

types::Result<std::string> ReadInput(const std::string& file) {
  // Standard input was not opened here, so it is not closed either.
  if (file == kStandardInputArg) return ReadBounded(STDIN_FILENO, kStandardInput, types::kMaxRecordFileSize);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return types::Error{types::SysErrorText("open", file, errno)};
  types::Result<std::string> text = ReadBounded(fd, file, types::kMaxRecordFileSize);
  ::close(fd);
  return text;
}

std::string WithoutComments(std::string text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // On a blank line this search runs on into later lines. `first` then lies beyond `end`, the
    // test below fails, and the later line is handled in its own turn.
    size_t first = text.find_first_not_of(" \t\r", pos);
    if (first != std::string::npos && first + 1 < end && text.compare(first, 2, "//") == 0) {
      // Overwriting keeps the length and leaves the newline, so every offset still fits the file:
      // "  // x" becomes six spaces. A // that follows other text on its line is left alone.
      for (size_t i = first; i < end; ++i) text[i] = ' ';
    }
    pos = end + 1;
  }
  return text;
}

namespace {

// Nesting deeper than this is refused, as the parser refuses it; it also bounds the recursion.
constexpr int kMaxJsonDepth = 1024;

// A recursive descent over the JSON grammar that stops at the first character that breaks it.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view text) : text_(text) {}

  // The offset of the first error and what was expected there; true when the text is well-formed.
  bool Run() {
    if (!value(0)) return false;
    skipBlanks();
    // One value is allowed per text: "{} {}" fails at the second brace.
    if (pos_ < text_.size()) return fail("unexpected text after the JSON value");
    return true;
  }
  size_t offset() const { return pos_; }
  const std::string& problem() const { return problem_; }

 private:
  // pos_ is left where it is, so offset() points at the offending character. Callers return false
  // at once, which keeps the first message.
  bool fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // At the end this gives '\0', which matches none of the characters the grammar tests for, so
  // most callers need no end test of their own before comparing.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // On success pos_ stands just past the value. `depth` is the number of objects and arrays around
  // it.
  bool value(int depth) {
    skipBlanks();
    if (atEnd()) return fail("the text ends where a value was expected");
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected a value (an object, array, string, number, true, false or null)");
    }
  }

  bool object(int depth) {
    // Tested before the bracket is consumed, so the error points at it: 1024 nested levels pass,
    // the 1025th is refused.
    if (depth > kMaxJsonDepth) return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    ++pos_;
    skipBlanks();
    if (peek() == '}') return ++pos_, true;
    for (;;) {
      skipBlanks();
      // Reached after a comma as well, so {"a":1,} fails at the closing brace.
      if (peek() != '"') return fail("expected a member name in double quotes");
      if (!string()) return false;
      skipBlanks();
      if (peek() != ':') return fail("expected ':' after a member name");
      ++pos_;
      if (!value(depth)) return false;
      skipBlanks();
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return fail("expected ',' or '}' after a member");
      ++pos_;
    }
  }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    ++pos_;
    skipBlanks();
    if (peek() == ']') return ++pos_, true;
    for (;;) {
      // After a comma a value has to follow, so [1,] fails at the bracket with value's own
      // message.
      if (!value(depth)) return false;
      skipBlanks();
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return fail("expected ',' or ']' after an element");
      ++pos_;
    }
  }

  bool string() {
    // Steps over the opening quote, which the caller has already seen.
    ++pos_;
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') return ++pos_, true;
      // c is unsigned, so bytes of 0x80 and above, as in UTF-8 text, are not taken for control
      // characters.
      if (c < 0x20) return fail("a control character inside a string (write it as an escape such as \\n)");
      if (c == '\\') {
        ++pos_;
        char e = peek();
        if (e == 'u') {
          // pos_ stands on the 'u' and moves only when all four digits are there, so a bad escape
          // is reported at the 'u'.
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_ + i]))) {
              return fail("\\u needs four hex digits");
            }
          }
          // Leaves pos_ on the last hex digit; the shared step at the end of the loop moves past
          // it.
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || atEnd()) {
          return fail("unknown escape in a string");
        }
      }
      ++pos_;
    }
    return fail("the text ends inside a string");
  }

  bool word(std::string_view w) {
    // Compares only as many characters as the word has. "truex" passes here, and the caller then
    // fails at the 'x'.
    if (text_.substr(pos_, w.size()) != w) return fail("expected a value (did you mean " + std::string(w) + "?)");
    pos_ += w.size();
    return true;
  }

  bool digits() {
    if (atEnd() || !std::isdigit(static_cast<unsigned char>(peek()))) return fail("expected a digit");
    while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      // "01" is reported at the 1, while "0", "-0" and "0.5" go on.
      if (std::isdigit(static_cast<unsigned char>(peek()))) return fail("a number cannot start with 0");
    } else if (!digits()) {
      return false;
    }
    // The number ends at the first character that does not fit. "1.5x" succeeds here and the
    // caller reports the 'x'; "1." fails because a digit must follow the point.
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string problem_;
};

}  // namespace

std::string JsonSyntaxError(const std::string& text) {
  SyntaxCheck check(text);
  if (check.Run()) return "";
  size_t line = 1, column = 1;
  // The offset becomes a position by counting the characters before it. {"a":1 "b":2} breaks at
  // offset 7, the quote before b, which gives "1:8: expected ',' or '}' after a member". A text
  // that breaks off gives an offset equal to its size, so the position is just past the last
  // character.
  for (size_t i = 0; i < check.offset() && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // UTF-8 continuation bytes share their character's column
    }
  }
  return std::to_string(line) + ":" + std::to_string(column) + ": " + check.problem();
}

}  // namespace devkit::ctl
