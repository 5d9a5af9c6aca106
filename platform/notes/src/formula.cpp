// The formula language subset: compile (parse and keep the source), evaluate, search.
#include "internal.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace {

using notes::name_eq;

// A compiled formula is its source behind a small header, so that it can be
// stored (in CD records too) and decompiled back to the same text.
constexpr char kMagic[4] = {'K', 'V', 'F', '1'};
// Four magic bytes and a 16-bit source length; the source follows with no terminator. "@All" thus
// becomes a block of 6 + 4 = 10 bytes.
constexpr size_t kHeader = 6;

// The result of any expression: a list of texts or a list of numbers, never both. is_number tells
// which vector counts, and the list may be empty. A default Value is an empty text list.
struct Value {
  bool is_number = false;
  std::vector<std::string> texts;
  std::vector<double> numbers;
  size_t size() const { return is_number ? numbers.size() : texts.size(); }
  static Value text(std::string s) {
    Value v;
    v.texts.push_back(std::move(s));
    return v;
  }
  // There is no separate boolean kind: truth is the number 1 and falsehood the number 0, so these
  // results compare and add like other numbers.
  static Value boolean(bool b) {
    Value v;
    v.is_number = true;
    v.numbers.push_back(b ? 1 : 0);
    return v;
  }
  // True when any number in the list is not zero, so 0:0:3 is true. A text is never true, not even
  // "1", and neither is an empty list.
  bool truth() const {
    if (is_number) {
      for (double d : numbers)
        if (d != 0) return true;
      return false;
    }
    return false;
  }
  // Reads one element as text. An index past the end gives an empty string, so callers may ask for
  // element 0 of an empty list.
  std::string str(size_t i) const {
    if (!is_number) return i < texts.size() ? texts[i] : std::string();
    if (i >= numbers.size()) return std::string();
    char b[64];
    double d = numbers[i];
    // Whole numbers are written without a decimal point or exponent, up to the size where a double
    // still holds them exactly to 15 digits: 3.0 gives "3", while 2.5 goes through %.15g and gives
    // "2.5".
    if (d == std::floor(d) && std::fabs(d) < 1e15) std::snprintf(b, sizeof b, "%.0f", d);
    else std::snprintf(b, sizeof b, "%.15g", d);
    return b;
  }
};

struct Node;
using NodeP = std::unique_ptr<Node>;

enum class Op { Text, Number, Item, List, Not, And, Or, Eq, Ne, Lt, Gt, Le, Ge, Func, Select, Seq, Assign, Concat };

// One tree node, owning its operands. An Assign keeps the variable's name in s and its expression
// in kids[0]; a Func keeps its arguments in kids, in source order.
struct Node {
  Op op;
  std::string s;  // literal, item or function name
  double num = 0;
  std::vector<NodeP> kids;
};

// The state of one evaluation on one note. has_select keeps "no SELECT was run" apart from "SELECT
// gave false", since without a SELECT the last statement's value decides.
struct Context {
  NOTEHANDLE note = 0;
  bool selected = false;
  bool has_select = false;
  std::map<std::string, Value> vars;
};

// ---- lexer and parser ----

struct Parser {
  // Only a view: the text must outlive the parser. The nodes copy their names and literals, so the
  // finished tree needs neither.
  std::string_view src;
  size_t pos = 0;
  STATUS err = NOERROR;
  size_t err_pos = 0;

  // Keeps the first error only. Parsing may run on a little after a failure and put null children
  // into nodes, so later failures are mere consequences, and no tree may be used once err is set;
  // program() sees to that.
  void fail(STATUS s, size_t at) {
    if (!err) {
      err = s;
      err_pos = at;
    }
  }
  void ws() {
    while (pos < src.size() && (src[pos] == ' ' || src[pos] == '\t' || src[pos] == '\r' || src[pos] == '\n')) ++pos;
  }
  // Skips blanks, then takes the token if it is next. On a miss the blanks stay consumed but
  // nothing else does.
  bool eat(std::string_view t) {
    ws();
    if (src.substr(pos, t.size()) == t) {
      pos += t.size();
      return true;
    }
    return false;
  }
  // Bytes from 0x80 up count as name characters, so that a multi-byte character does not cut a
  // name in two.
  bool ident_char(char c) const {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  }
  bool keyword(std::string_view k) {
    ws();
    if (pos + k.size() > src.size()) return false;
    if (!name_eq(src.substr(pos, k.size()), k)) return false;
    // The word must end here, or a name such as SELECTED would be read as SELECT followed by ED.
    if (pos + k.size() < src.size() && ident_char(src[pos + k.size()])) return false;
    pos += k.size();
    return true;
  }

  NodeP make(Op op) {
    auto n = std::make_unique<Node>();
    n->op = op;
    return n;
  }

  // statements: stmt (';' stmt)*
  NodeP program() {
    auto seq = make(Op::Seq);
    do {
      ws();
      // Lets a formula end in a semicolon: "@All;" is a single statement. A formula with no
      // statement at all is refused below.
      if (pos >= src.size()) break;
      NodeP s = statement();
      if (err) return nullptr;
      seq->kids.push_back(std::move(s));
    } while (eat(";"));
    ws();
    // Whatever no statement could use is an error, for example the second ")" in "(1))".
    if (!err && pos < src.size()) fail(ERR_FORMULA_SYNTAX, pos);
    if (!err && seq->kids.empty()) fail(ERR_FORMULA_SYNTAX, pos);
    return err ? nullptr : std::move(seq);
  }

  // Tries SELECT, REM and an assignment in that order, and otherwise rewinds and reads an
  // expression. This is the only place that makes Select and Assign nodes, so neither can occur
  // inside an expression.
  NodeP statement() {
    size_t save = pos;
    if (keyword("SELECT")) {
      auto n = make(Op::Select);
      n->kids.push_back(expr());
      return n;
    }
    // REM "text": a comment statement; it evaluates to nothing.
    if (keyword("REM")) {
      NodeP c = expr();
      // Works because each expression level hands a lone operand through unchanged: a plain
      // literal arrives here as a Text node, while "a" + "b" arrives as Concat and is refused.
      if (!err && c->op != Op::Text) fail(ERR_FORMULA_SYNTAX, save);
      return make(Op::Text);
    }
    // name := expr
    ws();
    size_t start = pos;
    while (pos < src.size() && ident_char(src[pos])) ++pos;
    // A name may not start with a digit, so "1 + 2" goes on to be read as an expression.
    if (pos > start && !std::isdigit(static_cast<unsigned char>(src[start]))) {
      std::string name(src.substr(start, pos - start));
      if (eat(":=")) {
        auto n = make(Op::Assign);
        n->s = name;
        n->kids.push_back(expr());
        return n;
      }
    }
    // The name read above was no assignment target. Going back to the start lets expr() read it
    // again as an item, as in "Total > 5".
    pos = save;
    return expr();
  }

  // Binding from loosest to tightest: | then & then ! then comparisons then + then the list colon.
  // So "!a = b" means !(a = b), and "1 : 2 + 3" adds 3 to the list 1:2.
  NodeP expr() { return or_expr(); }

  NodeP or_expr() {
    NodeP l = and_expr();
    while (!err && eat("|")) {
      auto n = make(Op::Or);
      n->kids.push_back(std::move(l));
      n->kids.push_back(and_expr());
      // The tree so far becomes the left operand, which makes the operator group from the left: a
      // | b | c is (a | b) | c.
      l = std::move(n);
    }
    return l;
  }

  NodeP and_expr() {
    NodeP l = not_expr();
    while (!err && eat("&")) {
      auto n = make(Op::And);
      n->kids.push_back(std::move(l));
      n->kids.push_back(not_expr());
      l = std::move(n);
    }
    return l;
  }

  NodeP not_expr() {
    ws();
    // A "!" directly followed by "=" is the start of the inequality operator and is not taken as a
    // negation.
    if (pos < src.size() && src[pos] == '!' && !(pos + 1 < src.size() && src[pos + 1] == '=')) {
      ++pos;
      auto n = make(Op::Not);
      n->kids.push_back(not_expr());
      return n;
    }
    return cmp_expr();
  }

  // Takes at most one comparison: in "a < b < c" the second "<" is left over and ends as a syntax
  // error unless parentheses are used.
  NodeP cmp_expr() {
    NodeP l = concat_expr();
    if (err) return l;
    struct {
      const char* t;
      Op op;
    } ops[] = {{"!=", Op::Ne}, {"<>", Op::Ne}, {"<=", Op::Le}, {">=", Op::Ge}, {"=", Op::Eq}, {"<", Op::Lt}, {">", Op::Gt}};
    // The order of the table matters: the two-character operators are tried first, or "<=" would
    // be taken as "<" with a stray "=" behind it.
    for (auto& o : ops) {
      if (eat(o.t)) {
        auto n = make(o.op);
        n->kids.push_back(std::move(l));
        n->kids.push_back(concat_expr());
        return n;
      }
    }
    return l;
  }

  NodeP concat_expr() {
    NodeP l = list_expr();
    while (!err) {
      ws();
      if (pos < src.size() && src[pos] == '+') {
        ++pos;
        auto n = make(Op::Concat);
        n->kids.push_back(std::move(l));
        n->kids.push_back(list_expr());
        l = std::move(n);
      } else {
        break;
      }
    }
    return l;
  }

  NodeP list_expr() {
    NodeP first = primary();
    ws();
    // A colon followed by "=" belongs to an assignment, not to a list. A single operand is
    // returned without a List node, which the argument check in primary() relies on to recognise a
    // bare item name.
    if (err || pos >= src.size() || src[pos] != ':' || (pos + 1 < src.size() && src[pos + 1] == '=')) return first;
    auto n = make(Op::List);
    n->kids.push_back(std::move(first));
    // All elements go into one flat node: a : b : c has three children rather than nested pairs.
    while (!err && pos < src.size() && src[pos] == ':' && !(pos + 1 < src.size() && src[pos + 1] == '=')) {
      ++pos;
      n->kids.push_back(primary());
      ws();
    }
    return n;
  }

  NodeP primary() {
    ws();
    if (pos >= src.size()) {
      fail(ERR_FORMULA_SYNTAX, pos);
      return nullptr;
    }
    char c = src[pos];
    if (c == '(') {
      ++pos;
      NodeP e = expr();
      if (!eat(")")) fail(ERR_FORMULA_SYNTAX, pos);
      return e;
    }
    if (c == '"' || c == '{' || c == '\'') {
      // Braces do not nest: the first "}" ends the text.
      char close = c == '{' ? '}' : c;
      size_t start = pos++;
      std::string s;
      while (pos < src.size() && src[pos] != close) {
        // A backslash escapes the next character in double quotes only, so "a\"b" holds a"b.
        // Within braces or single quotes it is an ordinary character.
        if (src[pos] == '\\' && close == '"' && pos + 1 < src.size()) ++pos;
        s.push_back(src[pos++]);
      }
      if (pos >= src.size()) {
        // Reports the opening quote, since the place where the source ran out would say little.
        fail(ERR_FORMULA_UNTERMINATED, start);
        return nullptr;
      }
      ++pos;
      auto n = make(Op::Text);
      n->s = std::move(s);
      return n;
    }
    // A minus sign is read only as part of a number literal, directly before a digit. The grammar
    // has no subtraction, so "a - 1" is a syntax error.
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && pos + 1 < src.size() && std::isdigit(static_cast<unsigned char>(src[pos + 1])))) {
      size_t start = pos++;
      while (pos < src.size() && (std::isdigit(static_cast<unsigned char>(src[pos])) || src[pos] == '.')) ++pos;
      auto n = make(Op::Number);
      n->num = std::strtod(std::string(src.substr(start, pos - start)).c_str(), nullptr);
      return n;
    }
    if (c == '[') {
      // keyword arguments such as [Abbreviate]
      size_t start = pos;
      size_t end = src.find(']', pos);
      if (end == std::string::npos) {
        fail(ERR_FORMULA_SYNTAX, start);
        return nullptr;
      }
      auto n = make(Op::Text);
      // The brackets stay in the text, and eval_func compares against "[CN]" with them.
      n->s = std::string(src.substr(pos, end - pos + 1));
      pos = end + 1;
      return n;
    }
    if (c == '@') {
      size_t start = pos++;
      while (pos < src.size() && ident_char(src[pos])) ++pos;
      std::string name(src.substr(start, pos - start));
      static const char* known[] = {"@All", "@True", "@False", "@Contains", "@UserName", "@Name", "@IsAvailable",
                                    "@IsUnavailable", "@Yes", "@No", "@LowerCase",
                                    // user-interface actions: compiled and kept, evaluated to nothing here
                                    "@Command", "@PostedCommand", "@Prompt", "@MailSend", "@URLOpen"};
      bool ok = false;
      for (const char* k : known)
        if (name_eq(name, k)) {
          // Takes over the table's spelling, so that the plain == comparisons below and in
          // eval_func work however name_eq let the source spell it.
          name = k;
          ok = true;
        }
      if (!ok) {
        fail(ERR_FORMULA_UNKNOWN_FUNCTION, start);
        return nullptr;
      }
      auto n = make(Op::Func);
      n->s = name;
      // The parentheses are optional: "@All" and "@All()" both give a node without arguments.
      if (eat("(")) {
        if (!eat(")")) {
          do {
            n->kids.push_back(expr());
          } while (!err && eat(";"));
          if (!eat(")")) fail(ERR_FORMULA_SYNTAX, pos);
        }
      }
      bool action = name == "@Command" || name == "@PostedCommand" || name == "@Prompt" || name == "@MailSend" ||
                    name == "@URLOpen";
      // The number of arguments required; a function not named here takes none. eval_func indexes
      // kids without checking, so a new function with arguments needs its count enforced here.
      size_t want = (name == "@Contains" || name == "@Name") ? 2 : (name == "@IsAvailable" || name == "@IsUnavailable") ? 1 : 0;
      if (name == "@LowerCase") {
        if (!err && n->kids.size() != 1) fail(ERR_FORMULA_SYNTAX, start);
        return n;
      }
      if (!err && !action && n->kids.size() != want) fail(ERR_FORMULA_SYNTAX, start);
      if (!err && action && (name == "@Command" || name == "@PostedCommand" || name == "@Prompt") && n->kids.empty())
        fail(ERR_FORMULA_SYNTAX, start);
      // These two functions need the name of an item, not its value: eval_func reads kids[0]->s
      // and never evaluates the argument. The count was checked just before, so kids[0] exists.
      if (!err && want == 1 && n->kids[0]->op != Op::Item) fail(ERR_FORMULA_SYNTAX, start);
      return n;
    }
    if (ident_char(c)) {
      size_t start = pos;
      while (pos < src.size() && ident_char(src[pos])) ++pos;
      std::string name(src.substr(start, pos - start));
      // SELECT is legal only at the start of a statement, where statement() takes it before an
      // expression is tried.
      if (name_eq(name, "SELECT")) {
        fail(ERR_FORMULA_SYNTAX, start);
        return nullptr;
      }
      auto n = make(Op::Item);
      n->s = std::move(name);
      return n;
    }
    fail(ERR_FORMULA_SYNTAX, pos);
    return nullptr;
  }
};

// ---- evaluation ----

Value item_value(Context& cx, const std::string& name) {
  // A variable assigned earlier in the formula hides an item of the same name.
  auto v = cx.vars.find(name);
  if (v != cx.vars.end()) return v->second;
  Value out;
  notes::Note* n = notes::note_get(cx.note);
  int i = n ? notes::note_find(n, name.c_str(), static_cast<WORD>(name.size())) : -1;
  // A missing item, or no note at all, reads as one empty text rather than an empty list, so that
  // comparisons still have an element to work on.
  if (i < 0) return Value::text(std::string());
  const notes::Item& it = n->items[i];
  const char* p = notes::item_value(it);
  WORD type = notes::rd16(p);
  // Two bytes of type, then the 8-byte double. It is copied with memcpy because that address need
  // not be aligned for a double.
  if (type == TYPE_NUMBER && it.len >= 10) {
    double d;
    std::memcpy(&d, p + 2, 8);
    out.is_number = true;
    out.numbers.push_back(d);
    return out;
  }
  if (type == TYPE_NUMBER_RANGE && it.len >= 6) {
    out.is_number = true;
    // The doubles start at offset 6. The loop ends at the stored count or at the last double that
    // fits, whichever comes first: an item of 22 bytes yields at most two.
    WORD cnt = notes::rd16(p + 2);
    for (WORD k = 0; k < cnt && 6 + (k + 1) * 8u <= it.len; ++k) {
      double d;
      std::memcpy(&d, p + 6 + k * 8, 8);
      out.numbers.push_back(d);
    }
    return out;
  }
  if (type == TYPE_TEXT_LIST && it.len >= 4) {
    WORD cnt = notes::rd16(p + 2);
    // The text starts behind the type, the count and one 16-bit length per entry. For "ab" and "c"
    // the lengths are at 4 and 6 and the text at 8, which makes 11 bytes.
    size_t off = 4 + cnt * 2u;
    for (WORD k = 0; k < cnt && off <= it.len; ++k) {
      WORD l = notes::rd16(p + 4 + k * 2);
      // Stops at the first entry that would run past the item, keeping the entries already read.
      if (off + l > it.len) break;
      out.texts.emplace_back(p + off, l);
      off += l;
    }
    // An empty list reads like a missing item: one empty text.
    if (out.texts.empty()) out.texts.emplace_back();
    return out;
  }
  return Value::text(notes::value_to_text(p, it.len, ";"));
}

// Compares one element of each list, as numbers only when both are numbers; otherwise both are
// turned into text, so 5 meets "5" as two texts. The indexes must be in range, for the number
// vectors are read unchecked.
int compare(const Value& a, size_t i, const Value& b, size_t j) {
  if (a.is_number && b.is_number) {
    double x = a.numbers[i], y = b.numbers[j];
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  std::string x = a.str(i), y = b.str(j);
  return IntlTextCompare(x.data(), static_cast<WORD>(x.size()), y.data(), static_cast<WORD>(y.size()), 0);
}

// Pairwise over both lists, the shorter one repeating its last element; true when any pair holds.
bool compare_lists(const Value& a, const Value& b, Op op) {
  // With 1:2:3 = 3 the 3 is used for each pair and the last pair matches. 1:2 = 2:1 is false,
  // since elements are paired by position.
  size_t n = std::max(a.size(), b.size());
  // An empty list matches nothing. Leaving here also keeps size() - 1 below from wrapping around.
  if (a.size() == 0 || b.size() == 0) return false;
  for (size_t k = 0; k < n; ++k) {
    int c = compare(a, std::min(k, a.size() - 1), b, std::min(k, b.size() - 1));
    // Ne must not be passed in, as it would end up in the >= branch; eval() handles it by negating
    // Eq.
    bool r = op == Op::Eq ? c == 0 : op == Op::Lt ? c < 0 : op == Op::Gt ? c > 0 : op == Op::Le ? c <= 0 : c >= 0;
    if (r) return true;
  }
  return false;
}

Value eval(const Node* n, Context& cx);

Value eval_func(const Node* n, Context& cx) {
  const std::string& f = n->s;
  if (f == "@All" || f == "@True" || f == "@Yes") return Value::boolean(true);
  if (f == "@False" || f == "@No") return Value::boolean(false);
  if (f == "@Command" || f == "@PostedCommand" || f == "@Prompt" || f == "@MailSend" || f == "@URLOpen")
    return Value::text("");
  if (f == "@UserName") {
    std::string s = notes::local_server_name();
    return Value::text(s);
  }
  if (f == "@IsAvailable" || f == "@IsUnavailable") {
    notes::Note* note = notes::note_get(cx.note);
    const std::string& name = n->kids[0]->s;
    // A variable assigned in the formula counts as available too, in line with item_value, which
    // looks there first.
    bool have = cx.vars.count(name) || (note && notes::note_find(note, name.c_str(), static_cast<WORD>(name.size())) >= 0);
    return Value::boolean(f == "@IsAvailable" ? have : !have);
  }
  if (f == "@LowerCase") {
    Value v = eval(n->kids[0].get(), cx), out;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string in = v.str(i);
      // Leaves room for lower-case forms that take more bytes than the original: 5 bytes of input
      // get a buffer of 18. The length OSTranslate returns then trims the string.
      std::string low(in.size() * 2 + 8, '\0');
      WORD k = OSTranslate(OS_TRANSLATE_UPPER_TO_LOWER, in.data(), static_cast<WORD>(in.size()), low.data(),
                           static_cast<WORD>(low.size()));
      low.resize(k);
      out.texts.push_back(low);
    }
    return out;
  }
  if (f == "@Contains") {
    Value hay = eval(n->kids[0].get(), cx), needle = eval(n->kids[1].get(), cx);
    // True as soon as any text of the first list contains any text of the second. The bytes must
    // match exactly, case included, and an empty search text is found in every string.
    for (size_t i = 0; i < hay.size(); ++i)
      for (size_t j = 0; j < needle.size(); ++j)
        if (hay.str(i).find(needle.str(j)) != std::string::npos) return Value::boolean(true);
    return Value::boolean(false);
  }
  if (f == "@Name") {
    Value kw = eval(n->kids[0].get(), cx), v = eval(n->kids[1].get(), cx);
    std::string k = kw.str(0);
    Value out;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string in = v.str(i);
      char buf[MAXUSERNAME];
      if (name_eq(k, "[Canonicalize]")) {
        DNCanonicalize(0, nullptr, in.c_str(), buf, sizeof buf, nullptr);
      } else if (name_eq(k, "[CN]")) {
        DNAbbreviate(0, nullptr, in.c_str(), buf, sizeof buf, nullptr);
        // The common name is what precedes the first slash of the abbreviated name:
        // "Mail1/Sales/Org" gives "Mail1". A name without a slash stays whole.
        char* slash = std::strchr(buf, '/');
        if (slash) *slash = 0;
      } else {
        DNAbbreviate(0, nullptr, in.c_str(), buf, sizeof buf, nullptr);
      }
      out.texts.emplace_back(buf);
    }
    return out;
  }
  return Value::text(std::string());
}

// Expects a tree from a parse that succeeded, as children are followed without null checks. Select
// and Assign record their effect in cx; the other nodes only return a value.
Value eval(const Node* n, Context& cx) {
  switch (n->op) {
    case Op::Text: return Value::text(n->s);
    case Op::Number: {
      Value v;
      v.is_number = true;
      v.numbers.push_back(n->num);
      return v;
    }
    case Op::Item: return item_value(cx, n->s);
    case Op::List: {
      Value out;
      bool first = true;
      for (auto& k : n->kids) {
        Value v = eval(k.get(), cx);
        // The first operand sets the kind of the whole list. In a text list later numbers are
        // turned into text: "a" : 1 gives "a" and "1".
        if (first) out.is_number = v.is_number;
        first = false;
        for (size_t i = 0; i < v.size(); ++i) {
          if (out.is_number && v.is_number) out.numbers.push_back(v.numbers[i]);
          else if (!out.is_number) out.texts.push_back(v.str(i));
        }
      }
      return out;
    }
    // Adds when both sides are numbers and joins texts otherwise, so "a" + 1 is "a1". The shorter
    // list repeats its last element: 1:2:3 + 10:20 gives 11, 22 and 23. If either side is empty,
    // so is the result.
    case Op::Concat: {
      Value a = eval(n->kids[0].get(), cx), b = eval(n->kids[1].get(), cx);
      if (a.is_number && b.is_number) {
        Value out;
        out.is_number = true;
        size_t m = std::max(a.size(), b.size());
        for (size_t k = 0; k < m && a.size() && b.size(); ++k)
          out.numbers.push_back(a.numbers[std::min(k, a.size() - 1)] + b.numbers[std::min(k, b.size() - 1)]);
        return out;
      }
      Value out;
      size_t m = std::max(a.size(), b.size());
      for (size_t k = 0; k < m && a.size() && b.size(); ++k)
        out.texts.push_back(a.str(std::min(k, a.size() - 1)) + b.str(std::min(k, b.size() - 1)));
      return out;
    }
    case Op::Func: return eval_func(n, cx);
    case Op::Not: return Value::boolean(!eval(n->kids[0].get(), cx).truth());
    // The right side is evaluated only when the left is true; Or likewise skips it when the left
    // is already true.
    case Op::And: return Value::boolean(eval(n->kids[0].get(), cx).truth() && eval(n->kids[1].get(), cx).truth());
    case Op::Or: return Value::boolean(eval(n->kids[0].get(), cx).truth() || eval(n->kids[1].get(), cx).truth());
    case Op::Eq:
    case Op::Lt:
    case Op::Gt:
    case Op::Le:
    case Op::Ge:
      return Value::boolean(compare_lists(eval(n->kids[0].get(), cx), eval(n->kids[1].get(), cx), n->op));
    case Op::Ne:
      // Not equal means that no pair is equal: 1:2 != 2:2 is false because the second pair
      // matches.
      return Value::boolean(!compare_lists(eval(n->kids[0].get(), cx), eval(n->kids[1].get(), cx), Op::Eq));
    case Op::Select: {
      Value v = eval(n->kids[0].get(), cx);
      // With several SELECT statements the last one decides, as each overwrites the outcome of the
      // one before.
      cx.has_select = true;
      cx.selected = v.truth();
      return v;
    }
    case Op::Assign: {
      Value v = eval(n->kids[0].get(), cx);
      // The variable lives in this context only; the note itself is not changed.
      cx.vars[n->s] = v;
      return v;
    }
    case Op::Seq: {
      Value last;
      // The statements run in order, so later ones see earlier assignments. The value of the
      // sequence is that of its last statement.
      for (auto& k : n->kids) last = eval(k.get(), cx);
      return last;
    }
  }
  return Value();
}

// Checks the header and returns a view into buf without copying, so the view is good only as long
// as buf is. A length that reaches beyond the available bytes is refused.
bool source_of(const char* buf, size_t avail, std::string_view* out) {
  if (!buf || avail < kHeader || std::memcmp(buf, kMagic, 4) != 0) return false;
  WORD len = notes::rd16(buf + 4);
  if (kHeader + len > avail) return false;
  *out = std::string_view(buf + kHeader, len);
  return true;
}

// Copies the source out, so that the caller no longer depends on the memory block behind the
// handle.
STATUS formula_source(FORMULAHANDLE h, std::string* out) {
  notes::MemBlock* m = notes::mem_get(h);
  if (!m) return ERR_INVALID_HANDLE;
  std::string_view s;
  if (!source_of(m->data, m->size, &s)) return ERR_FORMULA_COMPILATION;
  *out = std::string(s);
  return NOERROR;
}

// Evaluates the formula on a note: the value and whether it selects the note.
STATUS run(FORMULAHANDLE h, NOTEHANDLE note, Value* value, bool* selected) {
  std::string src;
  STATUS s = formula_source(h, &src);
  if (s) return s;
  // The stored form holds no tree, so the source is parsed anew on each run. src has to stay alive
  // while p reads it.
  Parser p{src};
  NodeP prog = p.program();
  if (!prog) return p.err;
  Context cx;
  cx.note = note;
  Value v = eval(prog.get(), cx);
  if (value) *value = v;
  // Without a SELECT the last value decides: "x := 1; x = 1" selects the note. With one, later
  // statements do not matter: "SELECT @All; 0" selects it as well.
  if (selected) *selected = cx.has_select ? cx.selected : v.truth();
  return NOERROR;
}

// What NSFSearch needs from a row, copied out so that formulas and callbacks run after the query
// and its transaction have ended.
struct Candidate {
  NOTEID id;
  WORD cls;
  bool has_unid;
  UNID unid;
  DWORD seq;
  TIMEDATE seqtime;
};

}  // namespace

using namespace notes;

extern "C" {

STATUS NSFFormulaCompile(const char*, WORD, const char* text, WORD textlen, FORMULAHANDLE* ret, WORD* retlen,
                         STATUS* retErr, WORD* retLine, WORD* retCol, WORD* retOff, WORD* retLen) {
  if (ret) *ret = 0;
  if (retErr) *retErr = NOERROR;
  if (!text || !ret) return ERR_BAD_PARAM;
  // A length of MAXWORD means zero-terminated text, of which at most 0xFFF0 bytes are read.
  std::string_view src(text, textlen == MAXWORD ? strnlen(text, 0xFFF0) : textlen);
  // Keeps the whole block within a 16-bit length: at most 65529 bytes of source plus 6 of header
  // make 65535.
  if (src.size() > 0xFFFF - kHeader) return ERR_FORMULA_COMPILATION;
  Parser p{src};
  NodeP prog = p.program();
  if (!prog) {
    if (retErr) *retErr = p.err;
    // The source counts as a single line, so the column is just the offset plus one. For an
    // unknown function at the very start this gives offset 0, column 1 and length 1; the length is
    // 0 when the error lies at the end of the source.
    if (retLine) *retLine = 1;
    if (retCol) *retCol = static_cast<WORD>(p.err_pos + 1);
    if (retOff) *retOff = static_cast<WORD>(p.err_pos);
    if (retLen) *retLen = static_cast<WORD>(src.size() > p.err_pos ? 1 : 0);
    return p.err;
  }
  std::string blob(kMagic, 4);
  put16(blob, static_cast<WORD>(src.size()));
  blob.append(src);
  DHANDLE h = mem_new(blob.data(), blob.size());
  if (!h) return ERR_MEMORY;
  *ret = h;
  if (retlen) *retlen = static_cast<WORD>(blob.size());
  return NOERROR;
}

STATUS NSFFormulaGetSize(FORMULAHANDLE h, WORD* retlen) {
  MemBlock* m = mem_get(h);
  if (!m) return ERR_INVALID_HANDLE;
  // The size includes the header, the same figure that NSFFormulaCompile returns.
  if (retlen) *retlen = static_cast<WORD>(m->size);
  return NOERROR;
}

STATUS NSFFormulaDecompile(const char* buf, BOOL, DHANDLE* ret, WORD* retlen) {
  if (!buf || !ret) return ERR_BAD_PARAM;
  *ret = 0;
  // No size comes with buf, so it is taken from the header, and the caller must pass a complete
  // compiled formula. Without the magic, len stays 0 and source_of refuses the buffer.
  WORD len = 0;
  if (std::memcmp(buf, kMagic, 4) == 0) len = rd16(buf + 4);
  std::string_view s;
  if (!source_of(buf, kHeader + len, &s)) return ERR_FORMULA_COMPILATION;
  DHANDLE h = mem_new(s.data(), s.size());
  if (!h) return ERR_MEMORY;
  *ret = h;
  // The returned text has no terminating zero, so the caller needs this length.
  if (retlen) *retlen = static_cast<WORD>(s.size());
  return NOERROR;
}

STATUS NSFFormulaEvaluateNote(FORMULAHANDLE h, NOTEHANDLE note, BOOL* matches) {
  bool sel = false;
  STATUS s = run(h, note, nullptr, &sel);
  // matches is written only on success; after an error it keeps its old value.
  if (!s && matches) *matches = sel;
  return s;
}

STATUS NSFFormulaEvaluateText(FORMULAHANDLE h, NOTEHANDLE note, char* out, WORD len) {
  Value v;
  STATUS s = run(h, note, &v, nullptr);
  if (s) return s;
  std::string t;
  for (size_t i = 0; i < v.size(); ++i) {
    // The elements of a list are joined with semicolons: 1:2 comes out as "1;2".
    if (i) t += ";";
    t += v.str(i);
  }
  copy_out(t, out, len);
  return NOERROR;
}

// Parses the formula once, collects the candidate rows in one short transaction, then loads and
// tests each note and calls the routine with this lock released. Without a formula every candidate
// matches.
STATUS NSFSearch(DBHANDLE hDB, FORMULAHANDLE hFormula, const char*, WORD, WORD classmask, const TIMEDATE* since,
                 NSFSEARCHPROC routine, void* param, TIMEDATE* until) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!routine) return ERR_BAD_PARAM;
  std::string src;
  NodeP prog;
  if (hFormula) {
    STATUS s = formula_source(hFormula, &src);
    if (s) return s;
    Parser p{src};
    prog = p.program();
    if (!prog) return p.err;
  }
  std::vector<Candidate> cand;
  TIMEDATE snapshot{};
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    // The modification time and the rows must come from one state of the database. Otherwise a
    // change made between the two reads could be missed by a caller who passes until as the next
    // since.
    STATUS s = db_exec(db, "BEGIN");
    if (s) return s;
    snapshot = td_from_blob(db_info_get(db, "modified"));
    Stmt q(db->conn,
           since ? "SELECT id, class, unid, seq, seqtime FROM notes WHERE (class & ?) != 0 AND modkey > ? ORDER BY id"
                 : "SELECT id, class, unid, seq, seqtime FROM notes WHERE (class & ?) != 0 ORDER BY id");
    if (!q.ok()) {
      db_exec(db, "ROLLBACK");
      return sql_status(q.rc);
    }
    // A class mask of zero means documents.
    q.bind(1, classmask ? classmask : NOTE_CLASS_DOCUMENT);
    if (since) q.bind(2, td_pack(*since));
    while (q.step() == SQLITE_ROW) {
      Candidate c{static_cast<NOTEID>(q.col_int(0)), static_cast<WORD>(q.col_int(1)), false, {},
                  static_cast<DWORD>(q.col_int(3)), {}};
      const void* u = sqlite3_column_blob(q.s, 2);
      // A missing blob or one of the wrong size is not copied; the identifiers in the match then
      // stay zero.
      if (u && sqlite3_column_bytes(q.s, 2) == sizeof(UNID)) {
        std::memcpy(&c.unid, u, sizeof(UNID));
        c.has_unid = true;
      }
      const void* t = sqlite3_column_blob(q.s, 4);
      if (t && sqlite3_column_bytes(q.s, 4) == sizeof(TIMEDATE)) std::memcpy(&c.seqtime, t, sizeof(TIMEDATE));
      cand.push_back(c);
    }
    // The step result is kept before the transaction is closed, and judged only afterwards, so
    // that a failed read does not leave the transaction open.
    int rc = q.rc;
    db_exec(db, "COMMIT");
    if (rc != SQLITE_DONE) return sql_status(rc);
  }
  // Set before the first callback, so the caller has it even if the routine ends the search early.
  if (until) *until = snapshot;
  NoteWalk walk;
  for (const Candidate& c : cand) {
    bool match = true;
    if (prog) {
      NOTEHANDLE hn = 0;
      STATUS s = note_load(db, hDB, c.id, 0, &hn);
      if (s == ERR_NOTE_NOT_FOUND) continue;  // deleted while we went
      if (s) return s;
      // A new context for each note, or variables and the SELECT outcome would carry over from the
      // note before.
      Context cx;
      cx.note = hn;
      Value v = eval(prog.get(), cx);
      match = cx.has_select ? cx.selected : v.truth();
      NSFNoteClose(hn);
    }
    // With since, changed notes that do not match are reported too, flagged SE_FNOMATCH, so that a
    // caller keeping a result list can drop them. A full search passes them over.
    if (!match && !since) continue;
    SEARCH_MATCH m{};
    if (c.has_unid) {
      // The 16 bytes of the UNID are split into two halves of 8 for the ID, while the originator
      // ID begins with all 16.
      std::memcpy(&m.ID.File, &c.unid, 8);
      std::memcpy(&m.ID.Note, reinterpret_cast<const char*>(&c.unid) + 8, 8);
      std::memcpy(&m.OriginatorID, &c.unid, sizeof(UNID));
    }
    m.ID.NoteID = c.id;
    m.OriginatorID.Sequence = c.seq;
    m.OriginatorID.SequenceTime = c.seqtime;
    m.NoteClass = c.cls;
    m.SERetFlags = match ? SE_FMATCH : SE_FNOMATCH;
    // No summary data is passed. A non-zero status from the routine stops the search and becomes
    // its result.
    STATUS s = routine(param, &m, nullptr);
    if (s) return s;
  }
  return NOERROR;
}

// ---- design notes ----

STATUS NIFFindDesignNote(DBHANDLE hFile, const char* name, WORD cls, NOTEID* ret) {
  Db* db = db_get(hFile);
  if (!db) return ERR_INVALID_HANDLE;
  if (!name || !ret) return ERR_BAD_PARAM;
  std::vector<NOTEID> ids;
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    // The order makes the result definite: among several shared notes that match, the lowest ID
    // wins.
    Stmt q(db->conn, "SELECT id FROM notes WHERE (class & ?) != 0 ORDER BY id");
    if (!q.ok()) return sql_status(q.rc);
    q.bind(1, cls & 0x7FFF);
    while (q.step() == SQLITE_ROW) ids.push_back(static_cast<NOTEID>(q.col_int(0)));
  }
  NOTEID priv = 0;
  std::string want(name);
  for (NOTEID id : ids) {
    NOTEHANDLE h;
    // A note that cannot be loaded is passed over instead of ending the lookup.
    if (note_load(db, hFile, id, 0, &h)) continue;
    char title[1024], flags[64];
    // List entries are joined with the same "|" that separates aliases inside a title, so the loop
    // below can treat both alike.
    NSFItemConvertToText(h, "$TITLE", title, sizeof title, '|');
    NSFItemGetText(h, "$Flags", flags, sizeof flags);
    NSFNoteClose(h);
    bool hit = false;
    std::string t = title;
    size_t start = 0;
    // Runs one step past the last character, so that the piece after the final "|" is compared
    // too. For "A|B" the pieces are cut at 1 and at 3, and either name finds the note.
    for (size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || t[i] == '|') {
        if (name_eq(t.substr(start, i - start), want)) hit = true;
        start = i + 1;
      }
    }
    if (!hit) continue;
    if (std::strchr(flags, 'V')) {
      if (!priv) priv = id;  // a private design note counts only when no shared one does
      continue;
    }
    *ret = id;
    return NOERROR;
  }
  if (priv) {
    *ret = priv;
    return NOERROR;
  }
  return ERR_DESIGN_NOT_FOUND;
}

STATUS NIFFindPrivateDesignNote(DBHANDLE hFile, const char* name, WORD cls, NOTEID* ret) {
  return NIFFindDesignNote(hFile, name, cls, ret);
}

}  // extern "C"
