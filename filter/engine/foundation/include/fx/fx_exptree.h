// Keyword expressions: leaves (keywords with their synonyms, wildcard and
// regular-expression words), the occurrences of a message's hits, and the
// compiled expression tree with its evaluation.
#ifndef FX_EXPTREE_H
#define FX_EXPTREE_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fx/fx_string.h"

struct pcre2_real_code_8;

// Where a hit is: line number and word number (running over the part).
struct tagMatchInfo {
  int nLine;
  int nWord;
};

enum { FX_LEAF_KEYWORD = 1, FX_LEAF_WILD = 2, FX_LEAF_REG = 3 };

class CLeafBase {
 public:
  CLeafBase(int kind, const char* text, bool caseSensitive, unsigned group)
      : m_kind(kind), m_text(text), m_caseSensitive(caseSensitive), m_group(group) {}
  virtual ~CLeafBase() = default;
  int GetKind() const { return m_kind; }
  // The word as written (a keyword, a wildcard pattern or a regular expression).
  const char* GetText() const { return m_text.c_str(); }
  bool IsCaseSensitive() const { return m_caseSensitive; }
  unsigned GetGroup() const { return m_group; }
  // Wildcard and regular-expression leaves: whether the word matches
  // (word as read, lower: its lower-case form).
  virtual bool Matches(const char* word, size_t len, const char* lower, size_t lowerLen) const { return false; }

 protected:
  int m_kind;
  cString m_text;
  bool m_caseSensitive;
  unsigned m_group;
};

class CLeafKeyword : public CLeafBase {
 public:
  CLeafKeyword(const char* text, bool cs, unsigned group) : CLeafBase(FX_LEAF_KEYWORD, text, cs, group) {}
};

// * any run of characters, ? one (UTF-8) character.
class CLeafWild : public CLeafBase {
 public:
  CLeafWild(const char* text, bool cs, unsigned group);
  bool Matches(const char* word, size_t len, const char* lower, size_t lowerLen) const override;

 private:
  cString m_pattern;  // lower-cased when case is ignored
};

class CLeafReg : public CLeafBase {
 public:
  CLeafReg(const char* text, bool cs, unsigned group);
  ~CLeafReg() override;
  bool IsValid() const { return m_code != nullptr; }
  bool Matches(const char* word, size_t len, const char* lower, size_t lowerLen) const override;

  static constexpr uint32_t kMatchLimit = 100000;
  static constexpr uint32_t kDepthLimit = 5000;

 private:
  pcre2_real_code_8* m_code = nullptr;
};

// The occurrences of one keyword group.
class CKwordOccr {
 public:
  std::vector<tagMatchInfo> m_vecMatch;
};

class CKwordOccrVect : public std::vector<CKwordOccr> {
 public:
  // idx.first: the keyword group; the vector grows to hold it.
  void AddKwordOccrInfo(const std::pair<unsigned, unsigned>& idx, const tagMatchInfo& match);
};

// Operator ids of the expression language.
enum {
  FX_OP_NONE = 0,
  FX_OP_AND = 1,
  FX_OP_OR = 2,
  FX_OP_NOT = 3,
  FX_OP_NEAR = 4,
  FX_OP_BEF = 5,
  FX_OP_INF = 6,
  FX_OP_OCCUR = 7,
  FX_OP_WILD = 8,
  FX_OP_REG = 9,
  FX_OP_LPAREN = 10,
  FX_OP_RPAREN = 11,
};

struct tagFxOperator {
  const char* name;
  int inStackPriority;
  int incomingPriority;
  int id;
  int operands;
};

// A node: an operator with its operands (a prefix operator's is the right
// one) or a terminal holding a leaf.
struct CExpNode {
  int op = FX_OP_NONE;
  CExpNode* left = nullptr;
  CExpNode* right = nullptr;
  // .AND. and .OR. chains hold their third and further operands here, so a
  // long list of keywords adds no depth.
  std::vector<CExpNode*> more;
  CLeafBase* leaf = nullptr;
  int depth = 1;
};

// The evaluation of .NEAR.: an occurrence of the left within nearness words of one of the right.
class CLogicNear {
 public:
  static bool Holds(const std::vector<tagMatchInfo>& left, const std::vector<tagMatchInfo>& right,
                    unsigned nearness, std::vector<tagMatchInfo>* used);
};

class CExpTree {
 public:
  static const tagFxOperator m_pOperatorTable[];
  static constexpr int kMaxDepth = 512;

  // A malformed text (or a pattern that does not compile) leaves the error
  // in the tree: GetError() != 0 and every evaluation false.
  CExpTree(const char* expression, bool caseSensitive, bool reserved = false);
  ~CExpTree();
  CExpTree(const CExpTree&) = delete;
  CExpTree& operator=(const CExpTree&) = delete;

  // Keyword leaves in groups: a keyword and its synonyms form one group.
  std::vector<std::vector<CLeafBase*>> m_vecKeyword;
  bool m_bHasNotOperator = false;

  void AddSynonyms(const char* word, const std::vector<cString>& synonyms);
  bool EvaluateTree(const CKwordOccrVect& occurrences, unsigned occurrence, unsigned nearness, int mode) const;
  const char* GetOrgExpression() const { return m_expression.c_str(); }
  int32_t GetError() const { return m_error; }
  const CExpNode* GetRoot() const { return m_root; }
  bool IsCaseSensitive() const { return m_caseSensitive; }

  // In order: left part, the operator's name and a blank, right part; a terminal: its word and a blank.
  static void ConcatenateExp(cString& text, const CExpNode* branch);
  // The word of the first terminal reached going left where possible, else right.
  static void GetErrorPossibleData(cString& text, const CExpNode* branch);

 private:
  struct Result;
  void parse();
  CExpNode* newNode();
  Result evaluate(const CExpNode* n, const CKwordOccrVect& occ, unsigned occurrence, unsigned nearness) const;

  cString m_expression;
  bool m_caseSensitive;
  int32_t m_error = 0;
  CExpNode* m_root = nullptr;
  std::vector<std::unique_ptr<CExpNode>> m_nodes;
  std::vector<std::unique_ptr<CLeafBase>> m_leaves;
};

#endif
