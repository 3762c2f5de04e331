/*
 * Turns template source text into a Program tree. scan() first cuts the whole source into text and
 * tag items and applies the whitespace rules. StmtParser then walks the items in order, nesting
 * block bodies by recursion, and gives the inside of an expression or statement tag to lex() and a
 * fresh ExprParser. When a tag ends or continues a block, its remaining tokens wait in rest_, and
 * the code that asked for that body must read them before it parses another. Errors surface as
 * TemplateError exceptions, and maxDepth bounds body nesting, expression recursion and expression
 * height separately.
 */
#include "lm/tokenizers/detail/jinja/Parser.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "lm/tokenizers/TemplateError.h"

namespace lm::tokenizers::detail::jinja {
namespace {

// ---------------------------------------------------------------------------------------------
// Splitting the source into text and tags

struct Item {
  enum class Type { Text, Expr, Stmt, Comment } type;
  std::string content;
  std::size_t line;
  // The '-' and '+' markers found next to the delimiters; scan() removes them from the content.
  // They affect the Text items on either side, not the tag itself.
  bool leftMinus = false, leftPlus = false, rightMinus = false, rightPlus = false;
};

// Newlines do not count as blanks: the indentation check in scan() must stay within one line.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimCopy(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The first loop finds the tags, the second trims the text between them. Trimming has to wait
// because the right edge of a text depends on the tag after it, which is not yet read when the
// text is pushed. Without markers, "a {{ b }} c" gives Text "a ", Expr " b " and Text " c".
std::vector<Item> scan(const std::string& src) {
  std::vector<Item> items;
  std::size_t pos = 0, n = src.size();
  std::size_t line = 1;
  // Adds the newlines in [from, to) to `line`. The ranges passed in follow one another without
  // gaps or overlap; otherwise the lines in error messages would drift.
  auto advanceLine = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) line += src[i] == '\n';
  };
  while (pos < n) {
    std::size_t open = src.find('{', pos);
    // A '{' that does not begin "{{", "{%" or "{#" is plain text. In "f{x} {{ y }}" the brace at
    // index 1 is passed over and the one at index 5 opens the tag.
    while (open != std::string::npos && open + 1 < n && src[open + 1] != '{' && src[open + 1] != '%' &&
           src[open + 1] != '#')
      open = src.find('{', open + 1);
    // A '{' that is the last character cannot open a tag either, so it goes into the final text.
    if (open == std::string::npos || open + 1 >= n) {
      items.push_back({Item::Type::Text, src.substr(pos), line});
      break;
    }
    if (open > pos) items.push_back({Item::Type::Text, src.substr(pos, open - pos), line});
    advanceLine(pos, open);
    char kind = src[open + 1];
    Item tag{kind == '{' ? Item::Type::Expr : kind == '%' ? Item::Type::Stmt : Item::Type::Comment, "", line};
    std::size_t p = open + 2;
    if (p < n && src[p] == '-') { tag.leftMinus = true; ++p; }
    else if (p < n && src[p] == '+') { tag.leftPlus = true; ++p; }
    std::size_t contentBegin = p, contentEnd = std::string::npos, after = std::string::npos;
    if (tag.type == Item::Type::Comment) {
      // Comments end at the first "#}". Quotes and brackets mean nothing inside them, and they do
      // not nest.
      std::size_t close = src.find("#}", p);
      if (close == std::string::npos) throw TemplateError::syntax(line, "unclosed comment");
      contentEnd = close;
      after = close + 2;
    } else {
      char closeChar = kind == '{' ? '}' : '%';
      char quote = 0;
      int depth = 0;  // open brackets: "}}" inside a nested literal does not close the tag
      for (std::size_t i = p; i + 1 < n; ++i) {
        char c = src[i];
        if (quote) {
          // Steps over the escaped character too, so the quote in "\'" does not end the string.
          // lex() reads escapes the same way.
          if (c == '\\') ++i;
          else if (c == quote) quote = 0;
          continue;
        }
        if (c == '\'' || c == '"') { quote = c; continue; }
        // Tested before the bracket count changes. In "{{ {'a': {}}}}" the inner braces take depth
        // to 2 and back to 0, so the last two characters are the ones that close the tag.
        if (depth == 0 && c == closeChar && src[i + 1] == '}') {
          contentEnd = i;
          after = i + 2;
          break;
        }
        // Stray closing brackets at depth 0 leave the count alone. They stay in the content, where
        // the expression parser rejects them.
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      }
      if (contentEnd == std::string::npos)
        throw TemplateError::syntax(line, kind == '{' ? "unclosed \"{{\"" : "unclosed \"{%\"");
    }
    // The length check keeps one marker from counting twice: in "{{-}}" the '-' was already taken
    // as the left marker, which leaves the content empty.
    if (contentEnd > contentBegin && src[contentEnd - 1] == '-') { tag.rightMinus = true; --contentEnd; }
    else if (contentEnd > contentBegin && src[contentEnd - 1] == '+') { tag.rightPlus = true; --contentEnd; }
    tag.content = src.substr(contentBegin, contentEnd - contentBegin);
    advanceLine(open, after);
    pos = after;
    // A raw block keeps everything up to its end tag as text.
    if (tag.type == Item::Type::Stmt && trimCopy(tag.content) == "raw") {
      // The block becomes three items, the raw tag, one Text and an endraw tag, so StmtParser can
      // treat it like any other block with a body.
      items.push_back(tag);
      std::size_t search = pos;
      while (true) {
        std::size_t e = src.find("{%", search);
        if (e == std::string::npos) throw TemplateError::syntax(line, "unclosed raw block");
        std::size_t q = e + 2;
        bool lm = q < n && src[q] == '-';
        if (lm || (q < n && src[q] == '+')) ++q;
        std::size_t close = src.find("%}", q);
        if (close == std::string::npos) throw TemplateError::syntax(line, "unclosed raw block");
        std::string inner = src.substr(q, close - q);
        bool rm = !inner.empty() && inner.back() == '-';
        if (rm || (!inner.empty() && inner.back() == '+')) inner.pop_back();
        if (trimCopy(inner) == "endraw") {
          // Pushed even when the block is empty; parseBody() drops empty texts.
          items.push_back({Item::Type::Text, src.substr(pos, e - pos), line});
          Item end{Item::Type::Stmt, "endraw", line};
          end.leftMinus = lm;
          end.rightMinus = rm;
          items.push_back(end);
          advanceLine(pos, close + 2);
          pos = close + 2;
          break;
        }
        // Some other tag, such as "{% if x %}" shown as an example: it stays in the raw text and
        // the search resumes after it.
        search = close + 2;
      }
      continue;
    }
    items.push_back(std::move(tag));
  }
  // Whitespace rules, decided on the original text around each tag.
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& t = items[i];
    if (t.type != Item::Type::Text) continue;
    const Item* prev = i > 0 ? &items[i - 1] : nullptr;
    const Item* next = i + 1 < items.size() ? &items[i + 1] : nullptr;
    // Both edges are worked out on this untrimmed copy; b and e mark the part that is kept. An
    // expression tag strips only through '-', while statement and comment tags also strip by
    // default.
    std::string s = t.content;
    std::size_t b = 0, e = s.size();
    if (next != nullptr) {
      if (next->leftMinus) {
        while (e > 0 && isSpace(s[e - 1])) --e;
      } else if ((next->type == Item::Type::Stmt || next->type == Item::Type::Comment) && !next->leftPlus) {
        std::size_t nl = s.rfind('\n');
        std::size_t tail = nl == std::string::npos ? 0 : nl + 1;
        // Removes the indentation before a tag that stands first on its line: "a\n  " has its
        // newline at 1, so tail is 2 and the two spaces go. Without a newline the text starts a
        // line only if it is the first item, so the spaces in "{{ x }}  {% if y %}" are kept.
        bool lineStart = nl != std::string::npos || i == 0;
        bool blank = true;
        for (std::size_t k = tail; k < s.size(); ++k) blank = blank && isBlank(s[k]);
        if (lineStart && blank) e = tail;
      }
    }
    if (prev != nullptr) {
      if (prev->rightMinus) {
        while (b < e && isSpace(s[b])) ++b;
      } else if ((prev->type == Item::Type::Stmt || prev->type == Item::Type::Comment) && !prev->rightPlus) {
        // Drops one line break after the tag, as "\n" or "\r\n", so a tag on its own line leaves
        // no empty line. A second line break is kept.
        if (b < e && s[b] == '\n') ++b;
        else if (b + 1 < e && s[b] == '\r' && s[b + 1] == '\n') b += 2;
      }
    }
    t.content = b < e ? s.substr(b, e - b) : std::string();
  }
  return items;
}

// ---------------------------------------------------------------------------------------------
// Expression tokens

struct Token {
  enum class Type { Name, Int, Float, String, Op, End } type;
  // Holds a name, an operator, a string with its escapes resolved, or the digits of a number
  // without '_'. The field i is set for Int tokens and d for Float tokens.
  std::string text;
  int64_t i = 0;
  double d = 0;
};

std::vector<Token> lex(const std::string& s, std::size_t line) {
  std::vector<Token> out;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (isSpace(c)) { ++i; continue; }
    // The cast matters: passing a negative char, as a UTF-8 byte can be, to the <cctype> functions
    // is undefined behaviour.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({Token::Type::Name, s.substr(b, i - b)});
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t b = i;
      while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      bool isFloat = false;
      // A '.' belongs to the number only if a digit follows it. "1.5" is one Float, while "1.x"
      // becomes Int, '.', Name.
      if (i + 1 < n && s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        isFloat = true;
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        // Remembers the 'e' in case no digits follow. "2e3" is a Float, but for "2e" the position
        // goes back and 'e' starts a Name token.
        std::size_t save = i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
          isFloat = true;
          while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        } else {
          i = save;
        }
      }
      std::string text;
      // Removes digit separators, which strtoll() and strtod() would stop at: "1_000" is converted
      // as "1000".
      for (std::size_t k = b; k < i; ++k)
        if (s[k] != '_') text.push_back(s[k]);
      Token t{isFloat ? Token::Type::Float : Token::Type::Int, text};
      if (isFloat) {
        t.d = std::strtod(text.c_str(), nullptr);
      } else {
        // strtoll() reports overflow through errno and does not clear it on success, so an old
        // ERANGE must be wiped first. A minus sign is a token of its own, so the digits alone have
        // to fit into int64_t.
        errno = 0;
        t.i = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE) throw TemplateError::syntax(line, "integer literal out of range");
      }
      out.push_back(t);
      continue;
    }
    if (c == '\'' || c == '"') {
      char q = c;
      std::string text;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = s[i++];
        if (d == q) { closed = true; break; }
        // A backslash as the very last character is stored as it is; the string then has no
        // closing quote and is rejected below.
        if (d == '\\' && i < n) {
          char e = s[i++];
          switch (e) {
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            case 'r': text.push_back('\r'); break;
            case '\\': text.push_back('\\'); break;
            case '\'': text.push_back('\''); break;
            case '"': text.push_back('"'); break;
            // A backslash before a line break joins the two lines: neither character is stored.
            case '\n': break;
            // Unknown escapes keep their backslash, so "\d" stays two characters.
            default: text.push_back('\\'); text.push_back(e);
          }
          continue;
        }
        text.push_back(d);
      }
      if (!closed) throw TemplateError::syntax(line, "unterminated string");
      out.push_back({Token::Type::String, text});
      continue;
    }
    // The first match wins, so an operator must come before any shorter one that it starts with:
    // with "*" ahead of "**", a power would be read as two multiplications.
    static const char* const kOps[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~",
                                       "<", ">", "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
    bool matched = false;
    for (const char* op : kOps) {
      std::size_t len = std::char_traits<char>::length(op);
      if (s.compare(i, len, op) == 0) {
        out.push_back({Token::Type::Op, op});
        i += len;
        matched = true;
        break;
      }
    }
    if (!matched) throw TemplateError::syntax(line, std::string("unexpected character '") + c + "'");
  }
  // ExprParser relies on this last token: cur() and peek() have something to return even for an
  // empty tag, and next() stops on it.
  out.push_back({Token::Type::End, ""});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Expressions

class ExprParser {
 public:
  // One parser serves one tag. `line` is the tag's line and is given to the nodes and errors made
  // here, also when the tag spans several lines.
  ExprParser(std::vector<Token> tokens, std::size_t line, std::size_t maxDepth)
      : t_(std::move(tokens)), line_(line), maxDepth_(maxDepth) {}

  ExprPtr expression() {
    // The methods below run from the loosest binding to the tightest: or, and, not, comparisons, +
    // and -, ~, the * group, **, sign, then postfix, filters and tests. A new operator gets its
    // precedence from the level it is added to.
    DepthGuard g(*this);
    ExprPtr e = orExpr();
    if (isName("if")) {
      next();
      // Read with orExpr(), so an "if" after the condition is not taken into it. The else part
      // uses expression(), so "a if x else b if y else c" groups to the right.
      auto cond = orExpr();
      ExprPtr otherwise;
      if (isName("else")) {
        next();
        otherwise = expression();
      }
      auto c = make(Expr::Kind::Conditional);
      adopt(*c, std::move(e));
      adopt(*c, std::move(cond));
      // The order is value, condition, alternative. Without "else" the third child is null, but it
      // still takes its place in args.
      adopt(*c, std::move(otherwise));
      return c;
    }
    return e;
  }
  // An expression or a bare tuple "a, b".
  ExprPtr tupleOrExpression() {
    auto first = expression();
    if (!isOp(",")) return first;
    auto t = make(Expr::Kind::TupleLit);
    adopt(*t, std::move(first));
    while (isOp(",")) {
      next();
      // Allows a trailing comma: "a," gives a tuple of one element.
      if (atEnd()) break;
      adopt(*t, expression());
    }
    return t;
  }
  ExprPtr orExpr() {
    auto l = andExpr();
    while (isName("or")) {
      next();
      // Looping makes the chain group to the left: "a or b or c" becomes (a or b) or c. The other
      // binary levels do the same.
      l = binary("or", std::move(l), andExpr());
    }
    return l;
  }
  ExprPtr andExpr() {
    auto l = notExpr();
    while (isName("and")) {
      next();
      l = binary("and", std::move(l), notExpr());
    }
    return l;
  }
  ExprPtr notExpr() {
    if (isName("not")) {
      // This method calls itself without passing through expression(), so a run such as "not not
      // not x" needs its own guard.
      DepthGuard g(*this);
      next();
      auto u = make(Expr::Kind::Unary);
      u->name = "not";
      // The operand includes a whole comparison: "not a in b" means not (a in b).
      adopt(*u, notExpr());
      return u;
    }
    return compare();
  }
  ExprPtr compare() {
    auto l = math1();
    while (true) {
      std::string op;
      if (isOp("==") || isOp("!=") || isOp("<") || isOp("<=") || isOp(">") || isOp(">=")) {
        op = cur().text;
        next();
      } else if (isName("in")) {
        op = "in";
        next();
      } else if (isName("not") && peek(1).type == Token::Type::Name && peek(1).text == "in") {
        op = "not in";
        next();
        next();
      } else {
        break;
      }
      l = binary(op, std::move(l), math1());
    }
    return l;
  }
  ExprPtr math1() {
    // Operands come from concat(), so '~' binds tighter than '+': "a + b ~ c" groups as a + (b ~
    // c).
    auto l = concat();
    while (isOp("+") || isOp("-")) {
      std::string op = cur().text;
      next();
      l = binary(op, std::move(l), concat());
    }
    return l;
  }
  ExprPtr concat() {
    auto l = math2();
    while (isOp("~")) {
      next();
      l = binary("~", std::move(l), math2());
    }
    return l;
  }
  ExprPtr math2() {
    auto l = pow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      std::string op = cur().text;
      next();
      l = binary(op, std::move(l), pow());
    }
    return l;
  }
  ExprPtr pow() {
    auto l = unary();
    // Powers group to the left as well: "2 ** 3 ** 2" becomes (2 ** 3) ** 2. Operands come from
    // unary(), so "-a ** b" is (-a) ** b.
    while (isOp("**")) {
      next();
      l = binary("**", std::move(l), unary());
    }
    return l;
  }
  ExprPtr unary() {
    DepthGuard g(*this);
    if (isOp("-") || isOp("+")) {
      std::string op = cur().text;
      next();
      auto u = make(Expr::Kind::Unary);
      u->name = op;
      adopt(*u, unary());
      return u;
    }
    auto e = postfix(primary());
    return filters(std::move(e));
  }
  ExprPtr filters(ExprPtr e) {
    while (true) {
      // The subject is adopted before the arguments, so it is args[0] and the call's own arguments
      // start at args[1]. Tests follow the same layout.
      if (isOp("|")) {
        next();
        auto f = make(Expr::Kind::Filter);
        f->name = dottedName();
        adopt(*f, std::move(e));
        if (isOp("(")) callArgs(*f);
        // Lets a subscript, attribute or call apply to the filter's result, as in "s |
        // split(',')[0]".
        e = postfix(std::move(f));
      } else if (isName("is")) {
        next();
        auto t = make(Expr::Kind::Test);
        if (isName("not")) {
          t->negated = true;
          next();
        }
        t->name = dottedName();
        adopt(*t, std::move(e));
        if (isOp("(")) {
          callArgs(*t);
        } else if (startsBareTestArg()) {
          adopt(*t, postfix(primary()));
        }
        e = std::move(t);
      } else {
        return e;
      }
    }
  }
  ExprPtr postfix(ExprPtr e) {
    while (true) {
      if (isOp(".")) {
        next();
        auto g = make(Expr::Kind::GetAttr);
        if (cur().type == Token::Type::Name) {
          g->name = cur().text;
        } else if (cur().type == Token::Type::Int) {
          g->name = cur().text;
        } else {
          fail("expected an attribute name");
        }
        next();
        adopt(*g, std::move(e));
        e = std::move(g);
      } else if (isOp("[")) {
        next();
        e = subscript(std::move(e));
      } else if (isOp("(")) {
        auto c = make(Expr::Kind::Call);
        adopt(*c, std::move(e));
        callArgs(*c);
        e = std::move(c);
      } else {
        return e;
      }
    }
  }
  ExprPtr subscript(ExprPtr target) {
    // Start, stop and step, with idx naming the one being read. In "x[::2]" two colons move idx to
    // 2, so the first two parts stay null.
    ExprPtr parts[3];
    bool isSlice = false;
    int idx = 0;
    while (!isOp("]")) {
      if (isOp(":")) {
        isSlice = true;
        if (++idx > 2) fail("too many ':' in a slice");
        next();
        continue;
      }
      // Two expressions with no ':' between them, as in "x[a b]".
      if (parts[idx]) fail("expected ']'");
      parts[idx] = expression();
    }
    next();
    if (!isSlice) {
      if (!parts[0]) fail("empty subscript");
      auto g = make(Expr::Kind::GetItem);
      adopt(*g, std::move(target));
      adopt(*g, std::move(parts[0]));
      return g;
    }
    auto s = make(Expr::Kind::Slice);
    adopt(*s, std::move(target));
    // A slice gets four children whatever was written: the target and three parts, null where
    // omitted.
    for (auto& p : parts) adopt(*s, std::move(p));
    return s;
  }
  void callArgs(Expr& call) {
    expectOp("(");
    while (!isOp(")")) {
      // A name followed by "=" starts a keyword argument. lex() makes "==" one token, so "f(a ==
      // b)" still passes a comparison by position.
      if (cur().type == Token::Type::Name && peek(1).type == Token::Type::Op && peek(1).text == "=") {
        std::string name = cur().text;
        next();
        next();
        adoptNamed(call, name, expression());
      } else {
        // The kwargs list doubles as the marker that positional arguments are over.
        if (!call.kwargs.empty()) fail("positional argument after a keyword argument");
        adopt(call, expression());
      }
      if (isOp(",")) next();
      else if (!isOp(")")) fail("expected ',' or ')'");
    }
    next();
  }
  ExprPtr primary() {
    DepthGuard g(*this);
    // The reference stays valid after next(), which moves pos_ and leaves the token list
    // unchanged.
    const Token& t = cur();
    switch (t.type) {
      case Token::Type::Int: {
        auto e = literal(Value::integer(t.i));
        next();
        return e;
      }
      case Token::Type::Float: {
        auto e = literal(Value::number(t.d));
        next();
        return e;
      }
      case Token::Type::String: {
        std::string s = t.text;
        next();
        while (cur().type == Token::Type::String) {  // adjacent literals join
          s += cur().text;
          next();
        }
        return literal(Value::string(std::move(s)));
      }
      case Token::Type::Name: {
        std::string n = t.text;
        // The constants become literals here, in both spellings, so no Name node carries them.
        if (n == "true" || n == "True") { next(); return literal(Value::boolean(true)); }
        if (n == "false" || n == "False") { next(); return literal(Value::boolean(false)); }
        if (n == "none" || n == "None") { next(); return literal(Value::none()); }
        next();
        auto e = make(Expr::Kind::Name);
        e->name = n;
        return e;
      }
      case Token::Type::Op: {
        if (t.text == "(") {
          next();
          // "()" is an empty tuple, "(a)" is just a, and "(a,)" is a tuple of one: the comma makes
          // the tuple, not the parentheses.
          if (isOp(")")) {
            next();
            return make(Expr::Kind::TupleLit);
          }
          auto e = expression();
          if (isOp(",")) {
            auto tup = make(Expr::Kind::TupleLit);
            adopt(*tup, std::move(e));
            while (isOp(",")) {
              next();
              if (isOp(")")) break;
              adopt(*tup, expression());
            }
            e = std::move(tup);
          }
          expectOp(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto l = make(Expr::Kind::ListLit);
          while (!isOp("]")) {
            adopt(*l, expression());
            if (isOp(",")) next();
            else if (!isOp("]")) fail("expected ',' or ']'");
          }
          next();
          return l;
        }
        if (t.text == "{") {
          next();
          auto d = make(Expr::Kind::DictLit);
          while (!isOp("}")) {
            // Keys and values alternate in args: "{'a': 1, 'b': 2}" has the children 'a', 1, 'b',
            // 2.
            adopt(*d, expression());
            expectOp(":");
            adopt(*d, expression());
            if (isOp(",")) next();
            else if (!isOp("}")) fail("expected ',' or '}'");
          }
          next();
          return d;
        }
        break;
      }
      case Token::Type::End: fail("unexpected end of expression");
    }
    fail("unexpected '" + t.text + "'");
  }

  std::string dottedName() {
    // Takes a single Name token. A '.' after it stays unread, which target() needs in order to
    // recognise "ns.x".
    if (cur().type != Token::Type::Name) fail("expected a name");
    std::string n = cur().text;
    next();
    return n;
  }
  bool atEnd() const { return t_[pos_].type == Token::Type::End; }
  const Token& cur() const { return t_[pos_]; }
  const Token& peek(std::size_t k) const { return t_[std::min(pos_ + k, t_.size() - 1)]; }
  void next() {
    if (pos_ + 1 < t_.size()) ++pos_;
  }
  bool isOp(const char* op) const { return cur().type == Token::Type::Op && cur().text == op; }
  bool isName(const char* n) const { return cur().type == Token::Type::Name && cur().text == n; }
  void expectOp(const char* op) {
    if (!isOp(op)) fail(std::string("expected '") + op + "'");
    next();
  }
  void expectEnd() {
    if (!atEnd()) fail("unexpected '" + cur().text + "'");
  }
  [[noreturn]] void fail(const std::string& detail) const { throw TemplateError::syntax(line_, detail); }
  std::size_t line() const { return line_; }

  // Every child joins its parent here, so that no tree grows taller than the depth limit:
  // the loops over chains like "a + b + c", "x.a.b" or "s | e | e" build one level per
  // step without recursing, and would otherwise make trees of any height.
  void adopt(Expr& parent, ExprPtr child) {
    // A null child keeps its position in args and adds no height. Heights are read at this moment,
    // so a node must have its own children before it is given to a parent.
    if (child) raiseHeight(parent, *child);
    parent.args.push_back(std::move(child));
  }
  void adoptNamed(Expr& parent, std::string name, ExprPtr child) {
    // The child must not be null; callArgs() passes the result of expression(), which returns a
    // node or throws.
    raiseHeight(parent, *child);
    parent.kwargs.emplace_back(std::move(name), std::move(child));
  }

 private:
  // Counts nested calls for as long as it lives. One pair of parentheses passes through
  // expression(), unary() and primary(), so it uses three levels of the limit.
  struct DepthGuard {
    ExprParser& p;
    explicit DepthGuard(ExprParser& parser) : p(parser) {
      if (++p.depth_ > p.maxDepth_) throw TemplateError::tooDeep(p.maxDepth_);
    }
    ~DepthGuard() { --p.depth_; }
  };
  void raiseHeight(Expr& parent, const Expr& child) const {
    // The tallest child decides. With leaves of height h, the left-grouped "a + b + c" has an
    // inner node of h + 1 and an outer one of h + 2.
    parent.height = std::max(parent.height, child.height + 1);
    if (parent.height > maxDepth_) throw TemplateError::tooDeep(maxDepth_);
  }
  bool startsBareTestArg() const {
    const Token& t = cur();
    if (t.type == Token::Type::Int || t.type == Token::Type::Float || t.type == Token::Type::String) return true;
    if (t.type == Token::Type::Op) return t.text == "[" || t.text == "{";
    // These words continue the surrounding expression: in "x is defined and y" the "and" must not
    // be taken as the test's argument.
    if (t.type == Token::Type::Name)
      return t.text != "else" && t.text != "and" && t.text != "or" && t.text != "if" && t.text != "not" &&
             t.text != "in" && t.text != "is";
    return false;
  }
  ExprPtr make(Expr::Kind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line_;
    return e;
  }
  ExprPtr literal(Value v) {
    auto e = make(Expr::Kind::Literal);
    e->literal = std::move(v);
    return e;
  }
  ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r) {
    auto b = make(Expr::Kind::Binary);
    b->name = op;
    adopt(*b, std::move(l));
    adopt(*b, std::move(r));
    return b;
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
  std::size_t line_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Statements

class StmtParser {
 public:
  StmtParser(std::vector<Item> items, std::size_t maxDepth) : items_(std::move(items)), maxDepth_(maxDepth) {}

  Body parseAll() {
    std::string end;
    // With no terminators the body runs to the end of the items. A stray "endif" at this level
    // reaches statement() and fails as unknown.
    Body b = parseBody({}, end);
    return b;
  }

 private:
  // Parses statements until a statement tag whose keyword is in `terminators`; that keyword
  // is stored in `found` and its tag's tokens are left in `rest_`.
  Body parseBody(const std::vector<std::string>& terminators, std::string& found) {
    // One level per nested body, with the template itself as the first. Both returns take the
    // level back; an exception ends the whole parse, so nothing is restored then.
    if (++depth_ > maxDepth_) throw TemplateError::tooDeep(maxDepth_);
    Body body;
    while (pos_ < items_.size()) {
      // The reference survives the nested calls made below, since items_ does not change size
      // during parsing. Advancing pos_ at once means those calls begin with the next item.
      Item& it = items_[pos_++];
      if (it.type == Item::Type::Comment) continue;
      if (it.type == Item::Type::Text) {
        if (it.content.empty()) continue;
        auto s = make(Stmt::Kind::Text, it.line);
        s->text = std::move(it.content);
        body.push_back(std::move(s));
        continue;
      }
      if (it.type == Item::Type::Expr) {
        ExprParser p(lex(it.content, it.line), it.line, maxDepth_);
        auto s = make(Stmt::Kind::Output, it.line);
        s->expr = p.expression();
        p.expectEnd();
        body.push_back(std::move(s));
        continue;
      }
      // Held by pointer because a terminator's parser is handed over to rest_. For other
      // statements it stays owned by this call, so `p` in statement() remains valid while nested
      // bodies replace rest_.
      auto parser = std::make_unique<ExprParser>(lex(it.content, it.line), it.line, maxDepth_);
      if (parser->cur().type != Token::Type::Name) parser->fail("expected a statement");
      std::string kw = parser->cur().text;
      for (const auto& t : terminators) {
        if (t == kw) {
          parser->next();
          found = kw;
          rest_ = std::move(parser);
          --depth_;
          return body;
        }
      }
      parser->next();
      body.push_back(statement(kw, *parser, it.line));
    }
    // The last terminator in a list is the one that closes the block, so an unfinished "if"
    // reports a missing "endif", not "elif".
    if (!terminators.empty()) throw TemplateError::syntax(items_.empty() ? 1 : items_.back().line, "missing \"" + terminators.back() + "\"");
    --depth_;
    return body;
  }

  StmtPtr statement(const std::string& kw, ExprParser& p, std::size_t line) {
    if (kw == "if") {
      auto s = make(Stmt::Kind::If, line);
      ExprPtr cond = p.tupleOrExpression();
      p.expectEnd();
      // Each round parses the body for the condition already read; an "elif" then supplies the
      // condition for the next round.
      while (true) {
        std::string found;
        Body b = parseBody({"elif", "else", "endif"}, found);
        s->branches.emplace_back(std::move(cond), std::move(b));
        if (found == "endif") {
          rest_->expectEnd();
          break;
        }
        if (found == "else") {
          rest_->expectEnd();
          std::string f2;
          Body eb = parseBody({"endif"}, f2);
          rest_->expectEnd();
          // A null condition marks the else branch, which is the last entry. Its body accepts only
          // "endif", so an "elif" after "else" is an unknown statement.
          s->branches.emplace_back(nullptr, std::move(eb));
          break;
        }
        cond = rest_->tupleOrExpression();
        rest_->expectEnd();
      }
      return s;
    }
    if (kw == "for") {
      auto s = make(Stmt::Kind::For, line);
      s->target = target(p);
      if (!p.isName("in")) p.fail("expected 'in'");
      p.next();
      // The iterable stops before "if" (a filter) and "recursive".
      s->expr = p.orExpr();
      if (p.isName("if")) {
        p.next();
        s->filter = p.expression();
      }
      if (p.isName("recursive")) {
        p.next();
        s->recursive = true;
      }
      p.expectEnd();
      std::string found;
      s->body = parseBody({"else", "endfor"}, found);
      // Must come before the else body is parsed, because that call replaces rest_.
      rest_->expectEnd();
      if (found == "else") {
        std::string f2;
        s->elseBody = parseBody({"endfor"}, f2);
        rest_->expectEnd();
      }
      return s;
    }
    if (kw == "set") {
      Target t = target(p);
      // Without "=" this is the block form, where the value is the body up to "endset", optionally
      // passed through filters.
      if (p.isOp("=")) {
        p.next();
        auto s = make(Stmt::Kind::Set, line);
        s->target = std::move(t);
        s->expr = p.tupleOrExpression();
        p.expectEnd();
        return s;
      }
      auto s = make(Stmt::Kind::SetBlock, line);
      s->target = std::move(t);
      if (p.isOp("|")) s->filter = filterChain(p);
      p.expectEnd();
      std::string found;
      s->body = parseBody({"endset"}, found);
      rest_->expectEnd();
      return s;
    }
    if (kw == "macro") {
      auto s = make(Stmt::Kind::Macro, line);
      s->name = p.dottedName();
      params(p, s->params);
      p.expectEnd();
      std::string found;
      s->body = parseBody({"endmacro"}, found);
      // "endmacro" may be followed by a name, which is skipped without being compared with the
      // macro's.
      if (rest_->cur().type == Token::Type::Name) rest_->next();
      rest_->expectEnd();
      return s;
    }
    if (kw == "call") {
      auto s = make(Stmt::Kind::CallBlock, line);
      if (p.isOp("(")) params(p, s->params);
      s->expr = p.expression();
      // The outermost node has to be the call itself, so "f(x) | upper" is refused: its top node
      // is a Filter.
      if (s->expr->kind != Expr::Kind::Call) p.fail("expected a macro call");
      p.expectEnd();
      std::string found;
      s->body = parseBody({"endcall"}, found);
      rest_->expectEnd();
      return s;
    }
    if (kw == "filter") {
      auto s = make(Stmt::Kind::FilterBlock, line);
      s->filter = filterChain(p, false);
      p.expectEnd();
      std::string found;
      s->body = parseBody({"endfilter"}, found);
      rest_->expectEnd();
      return s;
    }
    if (kw == "break" || kw == "continue") {
      p.expectEnd();
      return make(kw == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, line);
    }
    if (kw == "with") {
      auto s = make(Stmt::Kind::With, line);
      while (!p.atEnd()) {
        // Reuses MacroParam for "name = value" pairs, with the value in defaultValue. No pairs at
        // all and a trailing comma are both accepted.
        MacroParam assignment;
        assignment.name = p.dottedName();
        p.expectOp("=");
        assignment.defaultValue = p.expression();
        s->params.push_back(std::move(assignment));
        if (p.isOp(",")) p.next();
        else p.expectEnd();
      }
      std::string found;
      s->body = parseBody({"endwith"}, found);
      rest_->expectEnd();
      return s;
    }
    // For "raw", scan() has already reduced the body to plain text, so its contents are not parsed
    // as tags.
    if (kw == "raw" || kw == "generation") {
      p.expectEnd();
      auto s = make(Stmt::Kind::Scope, line);
      std::string found;
      s->body = parseBody({kw == "raw" ? "endraw" : "endgeneration"}, found);
      rest_->expectEnd();
      return s;
    }
    p.fail("unknown statement \"" + kw + "\"");
  }

  Target target(ExprParser& p) {
    Target t;
    t.names.push_back(p.dottedName());
    // Either one name with one attribute, as in "ns.x", or a list of plain names, as in "k, v".
    if (p.isOp(".")) {
      p.next();
      t.attribute = p.dottedName();
      return t;
    }
    while (p.isOp(",")) {
      p.next();
      t.names.push_back(p.dottedName());
    }
    return t;
  }

  // A chain of filters applied to a placeholder (args[0] is a Literal to be replaced).
  ExprPtr filterChain(ExprParser& p, bool leadingBar = true) {
    // The placeholder ends up innermost and the last filter outermost: "upper | trim" becomes
    // trim(upper(placeholder)). Following args[0] down from the result leads to it.
    auto hole = std::make_unique<Expr>();
    hole->kind = Expr::Kind::Literal;
    ExprPtr e = std::move(hole);
    bool first = true;
    // With leadingBar false the first filter needs no '|' but is still required, so an empty chain
    // fails in dottedName(). With leadingBar true, the caller has already seen a '|'.
    while (p.isOp("|") || (first && !leadingBar)) {
      if (p.isOp("|")) p.next();
      first = false;
      auto f = std::make_unique<Expr>();
      f->kind = Expr::Kind::Filter;
      f->line = p.line();
      f->name = p.dottedName();
      p.adopt(*f, std::move(e));
      if (p.isOp("(")) p.callArgs(*f);
      e = std::move(f);
    }
    return e;
  }

  void params(ExprParser& p, std::vector<MacroParam>& out) {
    p.expectOp("(");
    while (!p.isOp(")")) {
      MacroParam mp;
      mp.name = p.dottedName();
      if (p.isOp("=")) {
        p.next();
        mp.defaultValue = p.expression();
      }
      out.push_back(std::move(mp));
      // A comma may also follow the last parameter.
      if (p.isOp(",")) p.next();
      else if (!p.isOp(")")) p.fail("expected ',' or ')'");
    }
    p.next();
  }

  StmtPtr make(Stmt::Kind k, std::size_t line) {
    auto s = std::make_unique<Stmt>();
    s->kind = k;
    s->line = line;
    return s;
  }

  std::vector<Item> items_;
  std::size_t pos_ = 0;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::unique_ptr<ExprParser> rest_;
};

}  // namespace

// Children are moved to a local list before they die, so freeing a tree takes no recursion
// however tall it is.
Expr::~Expr() {
  std::vector<ExprPtr> pending;
  // Moving a child out leaves a null pointer behind, so destroying the vectors of a detached node
  // frees nothing further.
  auto detach = [&pending](Expr& e) {
    for (auto& a : e.args)
      if (a) pending.push_back(std::move(a));
    for (auto& kv : e.kwargs)
      if (kv.second) pending.push_back(std::move(kv.second));
  };
  detach(*this);
  while (!pending.empty()) {
    ExprPtr e = std::move(pending.back());
    pending.pop_back();
    // Empties the node before it dies at the end of this round. Its own destructor then finds no
    // children, so calls nest only one deep.
    detach(*e);
  }
}

// Returns the finished tree, owned by the caller, or throws. The whole source is scanned first, so
// an unclosed tag near the end is reported ahead of a bad expression near the start.
std::unique_ptr<Program> parseTemplate(const std::string& source, std::size_t maxDepth) {
  auto program = std::make_unique<Program>();
  StmtParser parser(scan(source), maxDepth);
  program->body = parser.parseAll();
  return program;
}

}  // namespace lm::tokenizers::detail::jinja
