// A Huffman encoder producing the attachment object layout, for tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace kvtest {

// Packs a string into a Huffman object in stages: count the bytes, build the tree, number its
// inner nodes, derive the codes, then write the result. The output is a four byte length, a two
// byte tree size, the tree and the bits, numbers low byte first. Symbol 256 is the end code,
// counted once and written behind the data. The tree holds two values per inner node, the child
// for bit 1 first; 0 or more is a symbol, a negative value the negated index of another node.
inline std::vector<uint8_t> huffmanObject(const std::string& data) {
  struct N {
    long weight;
    int symbol;  // 0..256 for leaves, -1 internal
    std::shared_ptr<N> one, zero;
  };
  auto cmp = [](const std::shared_ptr<N>& a, const std::shared_ptr<N>& b) { return a->weight > b->weight; };
  std::priority_queue<std::shared_ptr<N>, std::vector<std::shared_ptr<N>>, decltype(cmp)> q(cmp);
  std::map<int, long> freq;
  for (unsigned char c : data) ++freq[c];
  freq[256] = 1;
  // Empty data leaves only symbol 256. Without a second leaf the root would be a leaf itself, and
  // the numbering loop would follow its null children.
  if (freq.size() == 1) freq[0] = 0;  // a tree needs two leaves
  for (auto& f : freq) q.push(std::make_shared<N>(N{f.second, f.first, nullptr, nullptr}));
  while (q.size() > 1) {
    auto a = q.top();
    q.pop();
    auto b = q.top();
    q.pop();
    q.push(std::make_shared<N>(N{a->weight + b->weight, -1, a, b}));
  }
  // Number the internal nodes breadth first: the root is node 0.
  std::vector<std::shared_ptr<N>> nodes{q.top()};
  std::map<N*, int> index{{q.top().get(), 0}};
  for (size_t i = 0; i < nodes.size(); ++i)
    for (auto& c : {nodes[i]->one, nodes[i]->zero})
      if (c->symbol < 0) {
        index[c.get()] = static_cast<int>(nodes.size());
        nodes.push_back(c);
      }
  std::map<int, std::string> code;
  std::vector<std::pair<N*, std::string>> stack{{nodes[0].get(), ""}};
  while (!stack.empty()) {
    auto [n, prefix] = stack.back();
    stack.pop_back();
    if (n->symbol >= 0) {
      code[n->symbol] = prefix;
      continue;
    }
    stack.push_back({n->one.get(), prefix + "1"});
    stack.push_back({n->zero.get(), prefix + "0"});
  }
  std::vector<uint8_t> out;
  auto put16 = [&](int v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  };
  uint32_t len = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  put16(static_cast<int>(nodes.size() * 4));
  // The root is nobody's child, so index 0 is not written here and 0 can only mean symbol 0.
  for (auto& n : nodes)
    for (auto& c : {n->one, n->zero}) put16(c->symbol >= 0 ? c->symbol : -index[c.get()]);
  std::string bits;
  for (unsigned char c : data) bits += code[c];
  bits += code[256];
  while (bits.size() % 8) bits += '0';
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | (bits[i + k] == '1'));
    out.push_back(b);
  }
  return out;
}

}  // namespace kvtest
