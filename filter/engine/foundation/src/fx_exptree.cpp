/*
 * Turns a search expression into a tree and decides whether recorded word occurrences satisfy it.
 * The constructor splits the text at blanks and builds the tree with one stack of operators and
 * one of operands; each distinct keyword and each pattern gets a group number. Leaves test single
 * words through Matches, AddKwordOccrInfo stores positions by group number, and EvaluateTree works
 * from those positions alone. Synonyms extend a group, so they have to be added before words are
 * matched. A malformed expression leaves an error code and no root, and evaluation then gives
 * false.
 */
#include "fx/fx_exptree.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "fx/fx_charset.h"
#include "fx/fx_error.h"

namespace {

// Gives the length announced by the lead byte. A stray byte or a character cut off by the end
// counts as 1, so callers always move forward and never pass the end. left must be at least 1.
size_t utf8Len(const char* p, size_t left) {
  unsigned c = static_cast<unsigned char>(*p);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return n > left ? 1 : n;
}

// Iterative wildcard match with one level of star backtracking.
bool wildMatch(const char* pat, size_t plen, const char* s, size_t slen) {
  // starP is the pattern position after the latest star, starI the text position where that star's
  // share currently ends. The pattern has to cover the whole text, not just a part of it.
  size_t p = 0, i = 0, starP = size_t(-1), starI = 0;
  while (i < slen) {
    if (p < plen && pat[p] == '*') {
      starP = ++p;
      starI = i;
      continue;
    }
    if (p < plen && pat[p] == '?') {
      i += utf8Len(s + i, slen - i);
      ++p;
      continue;
    }
    if (p < plen && pat[p] == s[i]) {
      ++p;
      ++i;
      continue;
    }
    // On a mismatch the latest star takes one more character and matching resumes after it. For
    // "a*bc" on "abbc" the star first takes nothing, "b" fits and "c" fails, then it takes one "b"
    // and the rest fits. Moving by whole UTF-8 characters keeps a later '?' from starting inside
    // one.
    if (starP != size_t(-1)) {
      starI += utf8Len(s + starI, slen - starI);
      i = starI;
      p = starP;
      continue;
    }
    return false;
  }
  while (p < plen && pat[p] == '*') ++p;
  return p == plen;
}

// Sorting by word first serves the binary search in CLogicNear::Holds, and std::unique only drops
// equal entries that stand side by side.
void sortUnique(std::vector<tagMatchInfo>& v) {
  std::sort(v.begin(), v.end(), [](const tagMatchInfo& a, const tagMatchInfo& b) {
    return a.nWord != b.nWord ? a.nWord < b.nWord : a.nLine < b.nLine;
  });
  v.erase(std::unique(v.begin(), v.end(),
                      [](const tagMatchInfo& a, const tagMatchInfo& b) { return a.nWord == b.nWord && a.nLine == b.nLine; }),
          v.end());
}

}  // namespace

// The pattern is lowered once here, so a match that ignores case only has to compare it with the
// lowered form of the word.
CLeafWild::CLeafWild(const char* text, bool cs, unsigned group) : CLeafBase(FX_LEAF_WILD, text, cs, group) {
  if (cs)
    m_pattern = m_text;
  else
    fx_utf8_lower(m_text.c_str(), m_text.length(), m_pattern);
}

// The caller passes the word in both forms; lower must have been lowered the same way as the
// pattern.
bool CLeafWild::Matches(const char* word, size_t len, const char* lower, size_t lowerLen) const {
  if (m_caseSensitive) return wildMatch(m_pattern.c_str(), m_pattern.length(), word, len);
  return wildMatch(m_pattern.c_str(), m_pattern.length(), lower, lowerLen);
}

CLeafReg::CLeafReg(const char* text, bool cs, unsigned group) : CLeafBase(FX_LEAF_REG, text, cs, group) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // PCRE2_MATCH_INVALID_UTF lets words with broken UTF-8 be searched instead of ending in an
  // error.
  uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (cs ? 0 : PCRE2_CASELESS);
  m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_text.c_str()), m_text.length(), opts, &err, &off, nullptr);
}

CLeafReg::~CLeafReg() {
  if (m_code) pcre2_code_free(m_code);
}

// Unlike a wildcard, the expression may match anywhere inside the word unless it is anchored. A
// pattern that did not compile matches nothing.
bool CLeafReg::Matches(const char* word, size_t len, const char*, size_t) const {
  if (!m_code) return false;
  // The limits stop patterns that backtrack heavily. Match state is kept per thread because PCRE2
  // allows compiled code to be shared between threads, but not a match data block in use.
  thread_local pcre2_match_context* mctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  // Only whether it matches is asked: one pair of offsets serves every pattern.
  thread_local struct Data {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(md); }
  } data;
  if (!mctx || !data.md) return false;
  int rc = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(word), len, 0, 0, data.md, mctx);
  return rc >= 0;  // 0: a match whose groups did not fit; limits and errors: no match
}

// idx.first is the group number of the leaf that matched. The vector grows to reach it, and groups
// skipped on the way stay empty, which evaluation reads as not found.
void CKwordOccrVect::AddKwordOccrInfo(const std::pair<unsigned, unsigned>& idx, const tagMatchInfo& match) {
  if (idx.first >= size()) resize(size_t(idx.first) + 1);
  (*this)[idx.first].m_vecMatch.push_back(match);
}

// Holds when some left and right positions lie at most nearness words apart, in either order. With
// used null it stops at the first pair; otherwise it gathers both ends of every pair, repeats
// included, and the caller has to sort them out.
bool CLogicNear::Holds(const std::vector<tagMatchInfo>& left, const std::vector<tagMatchInfo>& right, unsigned nearness,
                       std::vector<tagMatchInfo>* used) {
  std::vector<tagMatchInfo> r = right;
  sortUnique(r);
  bool any = false;
  for (const tagMatchInfo& l : left) {
    // Signed arithmetic lets the range start below zero: word 2 with nearness 5 gives -3 to 7,
    // where unsigned values would wrap. Both ends belong to the range.
    long lo = long(l.nWord) - long(nearness), hi = long(l.nWord) + long(nearness);
    auto it = std::lower_bound(r.begin(), r.end(), lo, [](const tagMatchInfo& m, long v) { return m.nWord < v; });
    for (; it != r.end() && it->nWord <= hi; ++it) {
      any = true;
      if (!used) return true;
      used->push_back(l);
      used->push_back(*it);
    }
  }
  return any;
}

// Higher priorities bind tighter: the one-operand operators come first, then the three position
// operators, then .AND., then .OR. The entry with a null name ends the searches below, so it must
// stay last.
const tagFxOperator CExpTree::m_pOperatorTable[] = {
    {".BEF.", 6, 6, FX_OP_BEF, 2},    {".INF.", 6, 6, FX_OP_INF, 2},     {".WILD.", 8, 9, FX_OP_WILD, 1},
    {".REG.", 8, 9, FX_OP_REG, 1},    {".OCCUR.", 8, 9, FX_OP_OCCUR, 1}, {".NOT.", 8, 9, FX_OP_NOT, 1},
    {".NEAR.", 6, 6, FX_OP_NEAR, 2},  {".AND.", 5, 5, FX_OP_AND, 2},     {".OR.", 4, 4, FX_OP_OR, 2},
    {".(.", 0, 10, FX_OP_LPAREN, 0},  {".).", 0, 1, FX_OP_RPAREN, 0},    {nullptr, 0, 0, 0, 0},
};

namespace {
// Only a whole token can be an operator, so "a.AND.b" without blanks is a single keyword.
const tagFxOperator* findOperator(const cString& token) {
  for (const tagFxOperator* o = CExpTree::m_pOperatorTable; o->name; ++o)
    if (token == o->name) return o;
  return nullptr;
}
const tagFxOperator* operatorById(int id) {
  for (const tagFxOperator* o = CExpTree::m_pOperatorTable; o->name; ++o)
    if (o->id == id) return o;
  return nullptr;
}
}  // namespace

CExpTree::CExpTree(const char* expression, bool caseSensitive, bool)
    : m_expression(expression ? expression : ""), m_caseSensitive(caseSensitive) {
  parse();
}

CExpTree::~CExpTree() = default;

CExpNode* CExpTree::newNode() {
  m_nodes.push_back(std::make_unique<CExpNode>());
  return m_nodes.back().get();
}

void CExpTree::parse() {
  // Tokens: separated by blanks, tabs and line ends.
  std::vector<cString> tokens;
  const char* p = m_expression.c_str();
  size_t n = m_expression.length();
  for (size_t i = 0; i < n;) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
    size_t s = i;
    while (i < n && !(p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
    if (i > s) tokens.emplace_back(p + s, i - s);
  }
  std::vector<const tagFxOperator*> ops;
  std::vector<CExpNode*> operands;
  // True where a keyword, pattern, one-operand operator or open bracket may come; false where a
  // two-operand operator or closing bracket must. It catches "a b" and an empty pair of brackets.
  bool expectOperand = true;
  bool bad = false;
  // Takes the operands of op off the stack and pushes the node that joins them. False means too
  // few operands or too deep a tree, and the caller then gives up on the expression.
  auto apply = [&](const tagFxOperator* op) {
    CExpNode* node = newNode();
    node->op = op->id;
    if (op->operands == 1) {
      if (operands.empty()) return false;
      node->right = operands.back();
      operands.pop_back();
      node->depth = node->right->depth + 1;
    } else {
      if (operands.size() < 2) return false;
      CExpNode* l = operands[operands.size() - 2];
      // A run of the same operator is kept flat: a thousand words joined by .AND. make one node
      // with left, right and 998 entries in more. The left node is still on the operand stack and
      // serves as the result, so nothing is pushed.
      if ((op->id == FX_OP_AND || op->id == FX_OP_OR) && l->op == op->id && !l->leaf) {
        CExpNode* r = operands.back();
        operands.pop_back();
        l->more.push_back(r);
        l->depth = std::max(l->depth, r->depth + 1);
        m_nodes.pop_back();  // the node made above is not needed
        return l->depth <= kMaxDepth;
      }
      node->right = operands.back();
      operands.pop_back();
      node->left = operands.back();
      operands.pop_back();
      node->depth = std::max(node->left->depth, node->right->depth) + 1;
    }
    // The limit bounds the recursion of evaluate and ConcatenateExp, which go down the tree level
    // by level.
    if (node->depth > kMaxDepth) return false;
    operands.push_back(node);
    return true;
  };
  // m_leaves takes over the leaf; the node and m_vecKeyword only hold plain pointers to it.
  auto leafNode = [&](CLeafBase* leaf) {
    m_leaves.emplace_back(leaf);
    CExpNode* node = newNode();
    node->leaf = leaf;
    return node;
  };
  for (size_t t = 0; t < tokens.size() && !bad; ++t) {
    const tagFxOperator* op = findOperator(tokens[t]);
    if (!op) {
      if (!expectOperand) {
        bad = true;
        break;
      }
      // A keyword: the same word again joins its group.
      unsigned group = unsigned(m_vecKeyword.size());
      // The comparison is exact even when case is ignored, so "Tax" and "tax" get separate groups.
      // In "a .AND. b .AND. a" both leaves for "a" carry group 0 and read the same occurrences.
      for (size_t g = 0; g < m_vecKeyword.size(); ++g)
        if (!m_vecKeyword[g].empty() && m_vecKeyword[g][0]->GetKind() == FX_LEAF_KEYWORD &&
            std::strcmp(m_vecKeyword[g][0]->GetText(), tokens[t].c_str()) == 0) {
          group = unsigned(g);
          break;
        }
      auto* leaf = new CLeafKeyword(tokens[t].c_str(), m_caseSensitive, group);
      operands.push_back(leafNode(leaf));
      if (group == m_vecKeyword.size()) m_vecKeyword.emplace_back();
      m_vecKeyword[group].push_back(leaf);
      expectOperand = false;
      continue;
    }
    switch (op->id) {
      case FX_OP_LPAREN:
        if (!expectOperand) bad = true;
        ops.push_back(op);
        break;
      case FX_OP_RPAREN:
        if (expectOperand) {
          bad = true;
          break;
        }
        // Finishes the operators inside the brackets. Running out of stack means there was no
        // opening bracket, and a found one is dropped because the tree shape already expresses it.
        while (!ops.empty() && ops.back()->id != FX_OP_LPAREN && !bad) {
          bad = !apply(ops.back());
          ops.pop_back();
        }
        if (ops.empty()) bad = true;
        if (!bad) ops.pop_back();
        break;
      case FX_OP_WILD:
      case FX_OP_REG: {
        if (!expectOperand || t + 1 >= tokens.size()) {
          bad = true;
          break;
        }
        // The next token is the pattern as it stands, even if it spells an operator.
        ++t;
        // Each pattern gets a new group, even when its text is repeated.
        unsigned group = unsigned(m_vecKeyword.size());
        CLeafBase* leaf;
        if (op->id == FX_OP_WILD) {
          leaf = new CLeafWild(tokens[t].c_str(), m_caseSensitive, group);
        } else {
          auto* reg = new CLeafReg(tokens[t].c_str(), m_caseSensitive, group);
          if (!reg->IsValid()) bad = true;
          leaf = reg;
        }
        m_vecKeyword.emplace_back(1, leaf);
        // The operator node around the leaf lets ConcatenateExp write the operator before the
        // pattern; evaluate simply passes through it.
        CExpNode* node = newNode();
        node->op = op->id;
        node->right = leafNode(leaf);
        node->depth = 2;
        operands.push_back(node);
        expectOperand = false;
        break;
      }
      default:
        if (op->operands == 1) {
          if (!expectOperand) bad = true;
          if (op->id == FX_OP_NOT) m_bHasNotOperator = true;
          // Its operand is still to come, so nothing is applied yet and expectOperand stays true,
          // which allows .NOT. to be repeated.
          ops.push_back(op);
        } else {
          if (expectOperand) {
            bad = true;
            break;
          }
          // Stacked operators that bind at least as tightly are applied first. In "a .OR. b .AND.
          // c" the stacked 4 is below the incoming 5, so .OR. waits; in "a .AND. b .OR. c" 5 >= 4
          // builds the .AND. node at once. Equal priorities group from left to right.
          while (!ops.empty() && ops.back()->inStackPriority >= op->incomingPriority && !bad) {
            bad = !apply(ops.back());
            ops.pop_back();
          }
          ops.push_back(op);
          expectOperand = true;
        }
        break;
    }
  }
  // Catches an empty expression as well as one that ends in an operator.
  if (expectOperand) bad = true;
  while (!bad && !ops.empty()) {
    // An open bracket left over here was never closed.
    if (ops.back()->id == FX_OP_LPAREN) {
      bad = true;
      break;
    }
    bad = !apply(ops.back());
    ops.pop_back();
  }
  if (!bad && operands.size() != 1) bad = true;
  if (bad) {
    m_error = FX_STATUS(FXERR_MALFORMED_TEXT);
    m_root = nullptr;
    return;
  }
  m_root = operands.back();
}

// Adds leaves to the group of word without touching the tree: a hit on a synonym is recorded under
// the same group number, so the keyword's node holds. New leaves go at the end because group[0]
// must stay the original word, which identifies the group.
void CExpTree::AddSynonyms(const char* word, const std::vector<cString>& synonyms) {
  if (!word || m_error) return;
  for (auto& group : m_vecKeyword) {
    if (group.empty() || group[0]->GetKind() != FX_LEAF_KEYWORD || std::strcmp(group[0]->GetText(), word) != 0)
      continue;
    for (const cString& s : synonyms) {
      if (s.empty()) continue;
      auto* leaf = new CLeafKeyword(s.c_str(), m_caseSensitive, group[0]->GetGroup());
      m_leaves.emplace_back(leaf);
      group.push_back(leaf);
    }
  }
}

struct CExpTree::Result {
  bool holds = false;
  std::vector<tagMatchInfo> occ;
};

// Returns whether the branch holds and which occurrences made it hold, since the position
// operators and .OCCUR. need the places and not just the answer. A branch that fails returns no
// occurrences.
CExpTree::Result CExpTree::evaluate(const CExpNode* n, const CKwordOccrVect& occ, unsigned occurrence,
                                    unsigned nearness) const {
  Result r;
  if (n->leaf) {
    unsigned g = n->leaf->GetGroup();
    // occ may be shorter than the group list when later groups were never hit.
    if (g < occ.size()) r.occ = occ[g].m_vecMatch;
    r.holds = !r.occ.empty();
    return r;
  }
  switch (n->op) {
    case FX_OP_WILD:
    case FX_OP_REG:
      return evaluate(n->right, occ, occurrence, nearness);
    // Absence has no position, so a .NOT. that holds passes up no occurrences, and a position
    // operator above it finds no pair.
    case FX_OP_NOT: {
      Result c = evaluate(n->right, occ, occurrence, nearness);
      r.holds = !c.holds;
      return r;
    }
    case FX_OP_OCCUR: {
      Result c = evaluate(n->right, occ, occurrence, nearness);
      // Duplicates go first, so that a place reached through two branches counts once towards
      // occurrence.
      sortUnique(c.occ);
      r.holds = c.holds && c.occ.size() >= occurrence;
      if (r.holds) r.occ = std::move(c.occ);
      return r;
    }
    case FX_OP_AND:
    case FX_OP_OR: {
      bool all = true, any = false;
      std::vector<tagMatchInfo> held;
      // Every operand is evaluated, with no early exit, because an operator further up may need
      // the occurrences of all that hold.
      auto one = [&](const CExpNode* c) {
        Result x = evaluate(c, occ, occurrence, nearness);
        all = all && x.holds;
        any = any || x.holds;
        if (x.holds) held.insert(held.end(), x.occ.begin(), x.occ.end());
      };
      one(n->left);
      one(n->right);
      for (const CExpNode* c : n->more) one(c);
      r.holds = n->op == FX_OP_AND ? all : any;
      if (r.holds) r.occ = std::move(held);
      return r;
    }
    case FX_OP_NEAR:
    case FX_OP_BEF:
    case FX_OP_INF: {
      Result a = evaluate(n->left, occ, occurrence, nearness);
      Result b = evaluate(n->right, occ, occurrence, nearness);
      if (!a.holds || !b.holds) return r;
      if (n->op == FX_OP_NEAR) {
        r.holds = CLogicNear::Holds(a.occ, b.occ, nearness, &r.occ);
      } else {
        for (const tagMatchInfo& l : a.occ)
          for (const tagMatchInfo& m : b.occ) {
            // .BEF. accepts any later word, .INF. only the very next one: with the left word at 4,
            // a right word at 9 satisfies .BEF. and one at 5 satisfies both.
            bool ok = n->op == FX_OP_BEF ? l.nWord < m.nWord : m.nWord == l.nWord + 1;
            if (ok) {
              r.holds = true;
              r.occ.push_back(l);
              r.occ.push_back(m);
            }
          }
      }
      // One occurrence can take part in several pairs and would otherwise be listed once for each.
      sortUnique(r.occ);
      return r;
    }
    default:
      return r;
  }
}

bool CExpTree::EvaluateTree(const CKwordOccrVect& occurrences, unsigned occurrence, unsigned nearness, int) const {
  if (m_error || !m_root) return false;
  return evaluate(m_root, occurrences, occurrence, nearness).holds;
}

// Appends the branch in reading order with a blank after each token. One-operand nodes have no
// left side, so their operator comes first; the operator is repeated before each entry of more.
void CExpTree::ConcatenateExp(cString& text, const CExpNode* branch) {
  if (!branch) return;
  if (branch->leaf) {
    text += branch->leaf->GetText();
    text += " ";
    return;
  }
  ConcatenateExp(text, branch->left);
  const tagFxOperator* op = operatorById(branch->op);
  if (op) {
    text += op->name;
    text += " ";
  }
  ConcatenateExp(text, branch->right);
  for (const CExpNode* c : branch->more) {
    if (op) {
      text += op->name;
      text += " ";
    }
    ConcatenateExp(text, c);
  }
}

// Follows left branches, or right ones where there is no left, and appends the text of the first
// leaf reached.
void CExpTree::GetErrorPossibleData(cString& text, const CExpNode* branch) {
  while (branch && !branch->leaf) branch = branch->left ? branch->left : branch->right;
  if (branch) text += branch->leaf->GetText();
}
