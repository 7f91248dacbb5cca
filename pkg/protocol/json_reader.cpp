/*
 * Parses one JSON text into a flat Document by driving Boost.JSON's basic_parser with
 * documentBuilder as its event handler. The builder appends one Node per value, and one per object
 * key, in document order. It copies the bytes of every string, key and number literal into
 * Document::Text, so each of those nodes refers to its text by offset and length. Containers are
 * opened on a stack of node indices and get their End when they close. Before parsing, Parse runs
 * the input through replaceLoneSurrogates so that the parser accepts unpaired surrogate escapes.
 */
#include "protocol/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <exception>

namespace protocol::detail {

namespace {

namespace json = boost::json;

// Builds a Document from the parser's events. Offsets are 32-bit, so the input is
// limited below 4 GiB by Parse.
class documentBuilder {
 public:
  // basic_parser reads these limits from its handler. The largest size_t sets no limit of its own,
  // so only maxDepth and the size check in Parse bound a parse.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit documentBuilder(Document& d) : d(d) {}

  // Returning true lets the parser go on. No hook here returns false, so a failure inside one can
  // only arrive as an exception, such as from push_back.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) { return open(NodeKind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(NodeKind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    return text(NodeKind::String, s);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    return text(NodeKind::Key, s);
  }
  bool on_number_part(json::string_view s, json::error_code&) { return part(s); }
  bool on_int64(int64_t, json::string_view s, json::error_code&) {
    return text(NodeKind::Number, s);
  }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) {
    return text(NodeKind::Number, s);
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    return text(NodeKind::Number, s);
  }
  bool on_bool(bool b, json::error_code&) {
    Node n;
    n.Kind = NodeKind::Bool;
    n.Boolean = b;
    return leaf(n);
  }
  bool on_null(json::error_code&) { return leaf(Node{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Document& d;
  // Indices of the containers still open, innermost last. close sets the End of the top one and
  // pops it.
  std::vector<uint32_t> open_;
  // This is true between the first piece of a string, key or number that arrives in pieces and its
  // final piece. partStart is where that first piece begins in Text.
  bool inPart = false;
  uint32_t partStart = 0;

  bool leaf(Node n) {
    // A leaf has no descendants, so its End is its own index plus one.
    n.End = static_cast<uint32_t>(d.Nodes.size() + 1);
    d.Nodes.push_back(n);
    return true;
  }
  bool open(NodeKind k) {
    // The index is taken before the push, so it names the container node appended just below.
    open_.push_back(static_cast<uint32_t>(d.Nodes.size()));
    Node n;
    n.Kind = k;
    d.Nodes.push_back(n);
    return true;
  }
  bool close() {
    // By the time a container closes, all its descendants are appended, so the current size is the
    // index just past the last one. For [1], the array at 0 gets End 2.
    d.Nodes[open_.back()].End = static_cast<uint32_t>(d.Nodes.size());
    open_.pop_back();
    return true;
  }
  bool part(json::string_view s) {
    if (!inPart) {
      inPart = true;
      partStart = static_cast<uint32_t>(d.Text.size());
    }
    d.Text.append(s.data(), s.size());
    return true;
  }
  bool text(NodeKind k, json::string_view s) {
    // Pieces already appended by part come just before the final piece, so the node starts at the
    // first piece and its length covers all of them.
    uint32_t start = inPart ? partStart : static_cast<uint32_t>(d.Text.size());
    inPart = false;
    d.Text.append(s.data(), s.size());
    Node n;
    n.Kind = k;
    n.Offset = start;
    n.Length = static_cast<uint32_t>(d.Text.size() - start);
    return leaf(n);
  }
};

// Returns 0 to 15 for a hex digit in either case, and -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at s[i] (s[i] is the backslash), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Our clients' texts read a lone surrogate escape (\ud800 without its partner) as U+FFFD,
// as they do invalid UTF-8; the Boost parser refuses it. Rewrites each one to \ufffd, which
// has the same length, in a copy made only when the input holds a backslash.
std::string_view replaceLoneSurrogates(std::string_view in, std::string& copy) {
  // Without a backslash there can be no escape, so the input is returned as it is and no copy is
  // made.
  if (in.find('\\') == std::string_view::npos) return in;
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Outside strings only a quote matters, since escapes appear only inside strings.
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int v = escapeAt(in, i);
    if (v < 0) {
      ++i;  // a short escape such as \" or \\: skip the escaped character
      continue;
    }
    // A high surrogate D800..DBFF is kept only when a low surrogate escape DC00..DFFF follows at
    // once. Otherwise it falls through to the replacement below.
    if (v >= 0xd800 && v <= 0xdbff) {
      int low = escapeAt(in, i + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        // Together with the loop's own increment, this skips the twelve characters of both
        // escapes.
        i += 11;  // a valid pair
        continue;
      }
    } else if (v < 0xdc00 || v > 0xdfff) {
      i += 5;
      continue;
    }
    if (!changed) {
      copy.assign(in);
      changed = true;
    }
    copy.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return changed ? std::string_view(copy) : in;
}

}  // namespace

errors::Result<> Document::Parse(std::string_view input) {
  Nodes.clear();
  Text.clear();
  // Inputs of 1 GiB or more are refused before parsing, which keeps every offset and node index
  // within uint32_t.
  if (input.size() >= (1u << 30)) return errors::Fail("json: input too large");
  try {
    json::parse_options opts;
    opts.max_depth = maxDepth;
    // Invalid UTF-8 inside strings is read as U+FFFD when bound, not refused.
    opts.allow_invalid_utf8 = true;
    Nodes.reserve(16);
    // Text never grows past the input: each string decodes to no more bytes than its source, and
    // the surrogate rewrite keeps the length. The appends in the builder therefore fit in this
    // capacity.
    Text.reserve(input.size());
    json::basic_parser<documentBuilder> p(opts, *this);
    json::error_code ec;
    // copy must outlive write_some, because after the next line input may view into it.
    std::string copy;
    input = replaceLoneSurrogates(input, copy);
    // false tells the parser that no more input follows. n counts the bytes consumed, which stops
    // short of the end when text follows the first value.
    std::size_t n = p.write_some(false, input.data(), input.size(), ec);
    if (ec) return errors::Fail("json: " + ec.message());
    if (n != input.size()) return errors::Fail("json: unexpected text after the value");
    // Callers read Nodes[0] as the root, so a successful Parse must leave at least one node.
    if (Nodes.empty()) return errors::Fail("json: no value");
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(std::string("json: ") + e.what());
  }
}

}  // namespace protocol::detail
