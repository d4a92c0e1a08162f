// Longest-match segmentation of a text into vocabulary pieces, in time linear
// in the text whatever the length of the pieces.
//
// At every position the tokenizer takes the longest piece that starts there
// and moves past it, or emits the unknown id for one character that starts no
// piece.  Trying every width from the longest piece down costs the length of
// that piece at every position, which a vocabulary with one very long entry
// turns into quadratic time.  Instead an Aho-Corasick automaton over the
// reversed pieces reads the text once from its end: after reading position i
// its state is the longest string starting at i that ends some piece, and the
// longest piece starting at i hangs off that state through precomputed links.
// The greedy walk over these answers is linear too.  Plain C++, no Python.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornic::data {

class LongestMatch {
 public:
  using CodePoints = std::vector<uint32_t>;

  // Piece k (non-empty, code points in reading order) has id ids[k]; pieces
  // are distinct.
  LongestMatch(const std::vector<CodePoints>& pieces, const std::vector<int64_t>& ids) {
    nodes_.emplace_back();  // the root: the empty string
    for (size_t k = 0; k < pieces.size(); ++k) {
      int32_t node = kRoot;
      for (auto c = pieces[k].rbegin(); c != pieces[k].rend(); ++c) {
        node = add_child(node, *c);
      }
      nodes_[node].piece_id = ids[k];
    }
    link_nodes();
  }

  // Ids of `text` (`size` code points): the longest piece at every position,
  // or `unknown_id` for a code point that starts no piece.
  std::vector<int64_t> segment(const uint32_t* text, int64_t size, int64_t unknown_id) const {
    // longest[i]: the node of the longest piece starting at i, or -1.
    std::vector<int32_t> longest(static_cast<size_t>(size));
    int32_t state = kRoot;
    for (int64_t i = size - 1; i >= 0; --i) {
      state = step(state, text[i]);
      longest[i] = nodes_[state].longest_piece;
    }
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < size;) {
      const int32_t piece = longest[i];
      if (piece < 0) {
        ids.push_back(unknown_id);
        i += 1;
      } else {
        ids.push_back(nodes_[piece].piece_id);
        i += nodes_[piece].depth;
      }
    }
    return ids;
  }

 private:
  static constexpr int32_t kRoot = 0;

  struct Node {
    int32_t depth = 0;           // length of the string the node stands for
    int32_t fail = kRoot;        // node of its longest proper suffix (in reading order)
    int32_t longest_piece = -1;  // deepest node on the fail chain that ends a piece
    int64_t piece_id = -1;       // id of the piece ending here, or -1
    int32_t parent = kRoot;
    uint32_t last = 0;           // code point on the edge from the parent
  };

  // Code points go up to 0x10FFFF, 21 bits: a node and a code point make one key.
  static uint64_t edge_key(int32_t node, uint32_t c) {
    return (static_cast<uint64_t>(node) << 21) | c;
  }

  int32_t child(int32_t node, uint32_t c) const {
    const auto found = edges_.find(edge_key(node, c));
    return found == edges_.end() ? -1 : found->second;
  }

  int32_t add_child(int32_t node, uint32_t c) {
    const auto [entry, added] = edges_.try_emplace(edge_key(node, c), 0);
    if (added) {
      entry->second = static_cast<int32_t>(nodes_.size());
      Node next;
      next.depth = nodes_[node].depth + 1;
      next.parent = node;
      next.last = c;
      nodes_.push_back(next);
    }
    return entry->second;
  }

  // The automaton's transition on code point c.
  int32_t step(int32_t state, uint32_t c) const {
    while (true) {
      const int32_t next = child(state, c);
      if (next >= 0) {
        return next;
      }
      if (state == kRoot) {
        return kRoot;
      }
      state = nodes_[state].fail;
    }
  }

  // Fail links and longest pieces, shallow nodes first: both come from nodes
  // of smaller depth.
  void link_nodes() {
    std::vector<std::vector<int32_t>> by_depth;
    for (int32_t node = 1; node < static_cast<int32_t>(nodes_.size()); ++node) {
      const size_t depth = static_cast<size_t>(nodes_[node].depth);
      if (by_depth.size() <= depth) {
        by_depth.resize(depth + 1);
      }
      by_depth[depth].push_back(node);
    }
    for (const std::vector<int32_t>& level : by_depth) {
      for (const int32_t node : level) {
        Node& current = nodes_[node];
        if (current.parent != kRoot) {
          current.fail = step(nodes_[current.parent].fail, current.last);
        }
        current.longest_piece =
            current.piece_id >= 0 ? node : nodes_[current.fail].longest_piece;
      }
    }
  }

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, int32_t> edges_;  // edge_key(node, code point) -> child
};

}  // namespace vornic::data
