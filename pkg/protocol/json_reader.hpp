#pragma once
// A parsed JSON text, kept flat for binding to records. Internal to the protocol package.
//
// Boost.JSON's own value type drops the text of numbers (and its double conversion is not
// always exact), so the Boost parser feeds this document instead: every number keeps its
// literal, every object keeps its members in order, repeated keys included.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace protocol::detail {

enum class NodeKind : uint8_t { Null, Bool, Number, String, Array, Object, Key };

// One value (or one object key). Containers are followed by their contents in order; an
// object's contents are pairs of a Key node and its value. End is the index just past
// the node's last descendant.
struct Node {
  NodeKind Kind = NodeKind::Null;
  bool Boolean = false;
  uint32_t Offset = 0;  // text of a String, Key or Number in Document::Text
  uint32_t Length = 0;
  uint32_t End = 0;
};

class Document {
 public:
  std::vector<Node> Nodes;
  std::string Text;  // the raw bytes of strings, keys and number literals

  // Parses exactly one JSON value, with surrounding white space only. Strings may hold
  // invalid UTF-8, kept as it is; nesting deeper than maxDepth fails.
  errors::Result<> Parse(std::string_view json);

  std::string_view TextOf(uint32_t node) const {
    const Node& n = Nodes[node];
    return std::string_view(Text).substr(n.Offset, n.Length);
  }
};

inline constexpr size_t maxDepth = 64;

}  // namespace protocol::detail
