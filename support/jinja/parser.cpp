// Lexer and parser of the template language.
#include "support/jinja/parser.h"

#include <cstdlib>

#include "support/jinja/template.h"

namespace brevon::jinja {
namespace {

// Kinds of token. Text outside tags becomes one `text` token, while a tag becomes an opening
// token, the tokens inside it and a closing token. Comments leave no token. `end` is the last
// token of the list and is what the parser's lookahead stops at.
enum class Tok { text, varOpen, varClose, blockOpen, blockClose, name, string, integer, floating, op, end };

// One token with the line used in error messages. `text` holds the content of text, names, strings
// and operators, and the digits of a number. `integer` and `floating` are filled in for their own
// token kind and are zero otherwise.
struct Token {
    Tok type;
    std::string text;
    int line;
    std::int64_t integer = 0;
    double floating = 0;
};

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Turns template source into tokens, switching between plain text in run() and the inside of tags
// in lexTag(). Whitespace control is settled here, so the parser receives text that is already
// trimmed. An instance is good for one run, since run() moves its tokens out. It keeps a view of
// the source, which must stay alive until run() returns.
class Lexer {
public:
    Lexer(std::string_view source, bool trimBlocks, bool lstripBlocks)
        : src_(source), trimBlocks_(trimBlocks), lstripBlocks_(lstripBlocks) {}

    // Each round takes the text up to the next tag, trims its end as the tag demands, emits it and
    // then reads the tag. What a tag's closing asks for affects the text after it, so it is
    // carried into the next round through `stripNext` and `textStartsLine`.
    std::vector<Token> run() {
        std::string text;
        // Tells whether the pending text begins at the start of a line. That holds at the start of
        // the template and after a trimmed newline, but not right after a tag. lstripLine() needs
        // it for text that contains no newline of its own.
        bool textStartsLine = true;
        int textLine = 1;
        bool stripNext = false;  // a "-" closing asked to strip the next text's leading whitespace
        while (pos_ < src_.size()) {
            std::size_t open = findOpen(pos_);
            text.append(src_.substr(pos_, open - pos_));
            advanceLines(pos_, open);
            pos_ = open;
            // No further tag: the remaining text is in `text` and is emitted after the loop.
            if (pos_ >= src_.size()) break;
            // This index is valid because findOpen() reports a position only if a character
            // follows the brace.
            char kind = src_[pos_ + 1];
            char modifier = pos_ + 2 < src_.size() ? src_[pos_ + 2] : '\0';
            bool isBlock = kind == '%' || kind == '#';
            // Whitespace control on the text before the tag.
            if (modifier == '-') {
                rstripAll(text);
            } else if (isBlock && lstripBlocks_ && modifier != '+') {
                lstripLine(text, textStartsLine);
            }
            // Emits the text before the tag's own tokens to keep source order. The end has been
            // trimmed by now and the start is trimmed inside, so text that was just whitespace may
            // vanish without leaving a token.
            flushText(tokens_, text, textLine, stripNext);
            stripNext = false;
            std::size_t tagStart = pos_;
            pos_ += 2;
            // A sign directly after the opening belongs to whitespace control and is not an
            // operator: "{{-5}}" outputs 5, whereas "{{ -5}}" outputs -5.
            if (modifier == '-' || modifier == '+') ++pos_;
            int tagLine = line_;
            bool closeMinus = false, closePlus = false;
            if (kind == '#') {
                // A comment runs to the first "#}", whatever stands in between, so comments do not
                // nest. Its content is skipped, but its newlines are counted to keep later line
                // numbers right.
                std::size_t close = src_.find("#}", pos_);
                if (close == std::string_view::npos) throw TemplateError("unterminated comment", tagLine);
                closeMinus = close > pos_ && src_[close - 1] == '-';
                advanceLines(pos_, close + 2);
                pos_ = close + 2;
            } else {
                tokens_.push_back(Token{kind == '{' ? Tok::varOpen : Tok::blockOpen, "", tagLine});
                lexTag(kind == '{' ? '}' : '%', closeMinus, closePlus, tagStart);
            }
            textStartsLine = false;
            // A closing "-" strips the newline along with other whitespace, so the single-newline
            // trimming of the other branch is not needed then.
            if (closeMinus) {
                stripNext = true;
            } else if (isBlock && trimBlocks_ && !closePlus) {
                if (pos_ < src_.size() && src_[pos_] == '\n') {
                    ++pos_;
                    ++line_;
                    textStartsLine = true;
                } else if (pos_ + 1 < src_.size() && src_[pos_] == '\r' && src_[pos_ + 1] == '\n') {
                    pos_ += 2;
                    ++line_;
                    textStartsLine = true;
                }
            }
            // Set after the trimming, so the next text token carries the line on which its text
            // begins once a dropped newline is counted.
            textLine = line_;
        }
        flushText(tokens_, text, textLine, stripNext);
        tokens_.push_back(Token{Tok::end, "", line_});
        return std::move(tokens_);
    }

private:
    std::string_view src_;
    bool trimBlocks_, lstripBlocks_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;

    // Finds the next "{{", "{%" or "{#" and returns the source size if there is none. A brace
    // followed by another character is plain text, and the search goes on behind it.
    std::size_t findOpen(std::size_t from) const {
        for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return src_.size();
    }

    // Adds the newlines in [from, to) to the line counter. Each part of the source has to be
    // counted exactly once, either here or by the code that consumes it character by character.
    void advanceLines(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < src_.size(); ++i) {
            if (src_[i] == '\n') ++line_;
        }
    }

    static void rstripAll(std::string& text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    }

    // Removes spaces and tabs before a tag, provided nothing else stands before it on its line.
    // "a\n  " becomes "a\n", while "a  " stays whole because the scan stops at a letter. If the
    // scan reaches the start of the text, `startsLine` decides whether that is also the start of a
    // line.
    static void lstripLine(std::string& text, bool startsLine) {
        std::size_t i = text.size();
        while (i > 0 && isSpaceOrTab(text[i - 1])) --i;
        if ((i == 0 && startsLine) || (i > 0 && text[i - 1] == '\n')) text.resize(i);
    }

    static void flushText(std::vector<Token>& tokens, std::string& text, int line, bool stripLeading) {
        if (stripLeading) {
            std::size_t i = 0;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            text.erase(0, i);
        }
        if (!text.empty()) tokens.push_back(Token{Tok::text, std::move(text), line});
        // Needed even after the move above, because a moved-from string has no guaranteed content
        // and the caller goes on appending to it.
        text.clear();
    }

    [[noreturn]] void fail(const std::string& message) const { throw TemplateError(message, line_); }

    // Reads the tokens of one tag up to and including its closing, and reports through the two
    // flags which sign stood before the closing. `closer` is the closing's first character, "}" or
    // "%". `tagStart` is used just for the error when the source ends inside the tag.
    void lexTag(char closer, bool& closeMinus, bool& closePlus, std::size_t tagStart) {
        while (true) {
            while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) {
                if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (pos_ >= src_.size()) {
                // By now the line counter stands at the end of the source. It is recounted from
                // the top to the tag's opening, so that the error names the line where the
                // unclosed tag begins.
                line_ = 1;
                advanceLines(0, tagStart);
                fail(closer == '}' ? "unterminated '{{'" : "unterminated '{%'");
            }
            auto rest = src_.substr(pos_);
            std::string close = std::string(1, closer) + "}";
            // The closing is tested before the operators; otherwise the "-" of "-%}" would become
            // a minus and "%" a modulo. A "+" is accepted just before "%}". The substr calls
            // shorten themselves near the end of the source, so no length check is needed.
            if ((rest.substr(0, 3) == "-" + close) || (closer == '%' && rest.substr(0, 3) == "+%}") ||
                rest.substr(0, 2) == close) {
                closeMinus = rest[0] == '-';
                closePlus = rest[0] == '+';
                pos_ += rest[0] == '-' || rest[0] == '+' ? 3 : 2;
                tokens_.push_back(Token{closer == '}' ? Tok::varClose : Tok::blockClose, "", line_});
                return;
            }
            char c = src_[pos_];
            if (isNameStart(c)) {
                std::size_t start = pos_;
                while (pos_ < src_.size() && isNameChar(src_[pos_])) ++pos_;
                tokens_.push_back(Token{Tok::name, std::string(src_.substr(start, pos_ - start)), line_});
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                lexNumber();
            } else if (c == '\'' || c == '"') {
                lexString(c);
            } else {
                // The first match wins, so an operator must stand before any shorter one that it
                // begins with: "**" before "*", "//" before "/", "<=" before "<". In another order
                // "a ** b" would yield two "*" tokens.
                static const char* const kOps[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*",
                                                   "/",  "%",  "~",  "<",  ">",  "=",  "(", ")", "[",
                                                   "]",  "{",  "}",  ",",  ".",  ":",  "|"};
                bool found = false;
                for (const char* op : kOps) {
                    std::string_view o(op);
                    if (rest.substr(0, o.size()) == o) {
                        tokens_.push_back(Token{Tok::op, std::string(o), line_});
                        pos_ += o.size();
                        found = true;
                        break;
                    }
                }
                if (!found) fail(std::string("unexpected character '") + c + "' in a tag");
            }
        }
    }

    // Reads an integer or a floating-point literal. Underscores may group the digits of the whole
    // part, so 1_000 is 1000. A sign is not part of the literal; the parser handles it as a unary
    // operator.
    void lexNumber() {
        std::size_t start = pos_;
        bool isFloat = false;
        while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
            ++pos_;
        // The dot belongs to the number only if a digit follows. Otherwise it is left for the
        // parser as an operator.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            isFloat = true;
            ++pos_;
            while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            // An "e" starts an exponent only if digits follow, possibly after a sign: 2e3 and 2e-3
            // are floating-point numbers. Without digits the position is put back, and the "e" is
            // read as the start of a name.
            std::size_t save = pos_;
            ++pos_;
            if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
            if (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
                isFloat = true;
                while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
            } else {
                pos_ = save;
            }
        }
        std::string literal;
        for (char ch : src_.substr(start, pos_ - start)) {
            if (ch != '_') literal.push_back(ch);
        }
        Token t{isFloat ? Tok::floating : Tok::integer, literal, line_};
        if (isFloat) {
            t.floating = std::strtod(literal.c_str(), nullptr);
        } else {
            // The base is fixed at 10, so a leading zero does not make the number octal: 010 is
            // ten.
            t.integer = std::strtoll(literal.c_str(), nullptr, 10);
        }
        tokens_.push_back(std::move(t));
    }

    // Reads a quoted string and resolves its escapes. It may span lines; the token and the errors
    // for a missing closing quote carry the line where the string began, since its end would
    // mislead.
    void lexString(char quote) {
        int startLine = line_;
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= src_.size()) throw TemplateError("unterminated string", startLine);
            char c = src_[pos_++];
            if (c == quote) break;
            if (c == '\n') ++line_;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= src_.size()) throw TemplateError("unterminated string", startLine);
            char e = src_[pos_++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '0':
                    out.push_back('\0');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '\'':
                    out.push_back('\'');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                // A backslash at the end of a line joins it to the next: neither character reaches
                // the string, but the line is still counted.
                case '\n':
                    ++line_;
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (pos_ + digits > src_.size()) fail("truncated escape in string");
                    std::string hex(src_.substr(pos_, digits));
                    char* end = nullptr;
                    unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                    // strtoul stops at the first character that is no hexadecimal digit, so an end
                    // short of the expected count means that the escape is malformed.
                    if (end != hex.c_str() + digits) fail("invalid escape in string");
                    pos_ += digits;
                    appendUtf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    // An unknown escape keeps its backslash, so "\d" stays two characters and
                    // regular expressions survive as written.
                    out.push_back('\\');
                    out.push_back(e);
            }
        }
        tokens_.push_back(Token{Tok::string, std::move(out), startLine});
    }

    // Appends one code point in one to four UTF-8 bytes. The first byte holds the length mark and
    // the high bits, and each later byte holds 0x80 plus six bits. U+00E9 takes the second branch:
    // 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
    static void appendUtf8(std::string& out, char32_t cp) {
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
};

// ---------------------------------------------------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // With no end tags given, parseBody() returns at the end of the template, so `endTag` stays
    // empty and is not looked at.
    std::unique_ptr<Program> run() {
        auto program = std::make_unique<Program>();
        std::string endTag;
        program->body = parseBody({}, endTag);
        return program;
    }

private:
    // Nesting of expressions and blocks, bounded so that a hostile template cannot exhaust the stack.
    static constexpr int kMaxNesting = 200;
    // Counts one level for as long as it lives. Parentheses use three levels each, as
    // parseExpression(), parseNot() and parseUnary() each hold a guard while the inside is parsed.
    // An output tag therefore takes 65 nested pairs (66 * 3 = 198), and one more pair exceeds 200.
    struct NestingGuard {
        Parser& parser;
        explicit NestingGuard(Parser& p) : parser(p) {
            // A throwing constructor skips the destructor, so the count stays raised here. That
            // has no effect, as the exception ends the whole parse.
            if (++parser.nesting_ > kMaxNesting) parser.fail("template nesting too deep");
        }
        ~NestingGuard() { --parser.nesting_; }
    };

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int nesting_ = 0;

    // Looks ahead without consuming. Positions past the end give the last token, which the lexer
    // makes `end`, so callers may look ahead without checking how many tokens are left.
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    // Consumes one token, but never moves beyond the last, so repeated calls at the end keep
    // returning `end`. The reference stays valid while parsing goes on, because the token list is
    // not changed after construction.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    [[noreturn]] void fail(const std::string& message) const { throw TemplateError(message, peek().line); }

    bool isOp(std::string_view op, std::size_t ahead = 0) const {
        return peek(ahead).type == Tok::op && peek(ahead).text == op;
    }
    bool isName(std::string_view name, std::size_t ahead = 0) const {
        return peek(ahead).type == Tok::name && peek(ahead).text == name;
    }
    bool acceptOp(std::string_view op) {
        if (!isOp(op)) return false;
        next();
        return true;
    }
    bool acceptName(std::string_view name) {
        if (!isName(name)) return false;
        next();
        return true;
    }
    void expectOp(std::string_view op) {
        if (!acceptOp(op)) fail("expected '" + std::string(op) + "'" + describeFound());
    }
    std::string expectName() {
        if (peek().type != Tok::name) fail("expected a name" + describeFound());
        return next().text;
    }
    void expectBlockClose() {
        if (peek().type != Tok::blockClose) fail("expected '%}'" + describeFound());
        next();
    }
    // Names the token at hand for an error message. Text, strings, numbers and opening tags add
    // nothing, so the message then ends after what was expected.
    std::string describeFound() const {
        const Token& t = peek();
        switch (t.type) {
            case Tok::end:
                return ", found the end of the template";
            case Tok::blockClose:
                return ", found '%}'";
            case Tok::varClose:
                return ", found '}}'";
            case Tok::name:
            case Tok::op:
                return ", found '" + t.text + "'";
            default:
                return "";
        }
    }

    // Parses statements until a block tag named in `ends`; consumes "{%" and the tag name and reports it.
    Body parseBody(std::initializer_list<std::string_view> ends, std::string& endTag) {
        Body body;
        while (true) {
            const Token& t = peek();
            if (t.type == Tok::end) {
                // An empty list marks the top level, where the end of the template is the proper
                // end. Inside a block it means that the closing tag is missing, and the error
                // lists the tags that would have fitted, as in "missing 'else' or 'endfor'".
                if (ends.size() == 0) return body;
                std::string names;
                for (auto e : ends) names += (names.empty() ? "'" : " or '") + std::string(e) + "'";
                fail("missing " + names);
            }
            if (t.type == Tok::text) {
                body.push_back(std::make_unique<TextStmt>(t.line, t.text));
                next();
            } else if (t.type == Tok::varOpen) {
                int line = next().line;
                auto expr = parseExpression();
                if (peek().type != Tok::varClose) fail("expected '}}'" + describeFound());
                next();
                body.push_back(std::make_unique<OutputStmt>(line, std::move(expr)));
            } else if (t.type == Tok::blockOpen) {
                next();
                if (peek().type != Tok::name) fail("expected a tag name" + describeFound());
                std::string tag = peek().text;
                // End tags are checked before statements, and only those of the innermost open
                // block. An "endif" inside an open for loop is thus handed to parseStatement(),
                // which rejects it as an unsupported tag. On a match the rest of the tag stays
                // unread: the caller parses what follows the name, such as the condition of
                // "elif", and the closing.
                for (auto e : ends) {
                    if (tag == e) {
                        next();
                        endTag = tag;
                        return body;
                    }
                }
                body.push_back(parseStatement());
            } else {
                fail("unexpected token");
            }
        }
    }

    // Called with the tag name as the next token. The helpers take the line of the tag from here
    // and consume everything up to the closing of their end tag, so that parseBody() can go on
    // with what follows.
    StmtPtr parseStatement() {
        NestingGuard guard(*this);
        int line = peek().line;
        std::string tag = next().text;
        if (tag == "if") return parseIf(line);
        if (tag == "for") return parseFor(line);
        if (tag == "set") return parseSet(line);
        if (tag == "macro") return parseMacro(line);
        if (tag == "call") return parseCallBlock(line);
        if (tag == "filter") return parseFilterBlock(line);
        if (tag == "generation") {
            expectBlockClose();
            auto stmt = std::make_unique<BlockStmt>(line);
            std::string end;
            stmt->body = parseBody({"endgeneration"}, end);
            expectBlockClose();
            return stmt;
        }
        if (tag == "break" || tag == "continue") {
            expectBlockClose();
            return std::make_unique<LoopControlStmt>(line, tag == "break");
        }
        if (tag == "do") {
            auto expr = parseExpression();
            expectBlockClose();
            return std::make_unique<ExprStmt>(line, std::move(expr));
        }
        // Thrown with the tag's own line rather than through fail(), which would use the line of
        // the token after the name.
        throw TemplateError("unsupported tag '" + tag + "'", line);
    }

    // Collects the branches in source order as pairs of condition and body. "else" is stored last
    // with a null condition, so "if a, elif b, else" gives three pairs, the third without a
    // condition.
    StmtPtr parseIf(int line) {
        auto stmt = std::make_unique<IfStmt>(line);
        ExprPtr condition = parseExpression();
        while (true) {
            expectBlockClose();
            std::string end;
            Body body = parseBody({"elif", "else", "endif"}, end);
            stmt->branches.emplace_back(std::move(condition), std::move(body));
            if (end == "elif") {
                // `condition` was moved into the branch above and is filled again here; the loop
                // then reads the closing of the "elif" tag and its body.
                condition = parseExpression();
                continue;
            }
            if (end == "else") {
                expectBlockClose();
                Body elseBody = parseBody({"endif"}, end);
                stmt->branches.emplace_back(nullptr, std::move(elseBody));
            }
            expectBlockClose();
            return stmt;
        }
    }

    // Parses what a for or set assigns to: one name, several names separated by commas or, where
    // allowed, name.attribute. The attribute form returns at once, so it cannot be combined with a
    // list of names.
    Target parseTarget(bool allowAttribute) {
        Target target;
        target.names.push_back(expectName());
        if (allowAttribute && acceptOp(".")) {
            target.attribute = expectName();
            return target;
        }
        while (acceptOp(",")) target.names.push_back(expectName());
        return target;
    }

    StmtPtr parseFor(int line) {
        auto stmt = std::make_unique<ForStmt>(line);
        bool paren = acceptOp("(");
        stmt->target = parseTarget(false);
        if (paren) expectOp(")");
        if (!acceptName("in")) fail("expected 'in' in for loop" + describeFound());
        // Uses parseOr() and not parseExpression(), which would take a following "if" as the start
        // of a conditional expression. In "for x in xs if x" that "if" has to remain for the
        // loop's filter.
        stmt->iterable = parseOr();
        if (acceptName("if")) stmt->filter = parseOr();
        if (acceptName("recursive")) throw TemplateError("recursive loops are not supported", line);
        expectBlockClose();
        std::string end;
        stmt->body = parseBody({"else", "endfor"}, end);
        if (end == "else") {
            expectBlockClose();
            stmt->elseBody = parseBody({"endfor"}, end);
        }
        expectBlockClose();
        return stmt;
    }

    StmtPtr parseSet(int line) {
        auto stmt = std::make_unique<SetStmt>(line);
        stmt->target = parseTarget(true);
        // The "=" separates the two forms. With it, the value is the expression in the tag;
        // without it, the value is the body up to "endset", and then a single plain name is
        // required.
        if (acceptOp("=")) {
            stmt->value = parseTupleOrExpression();
            expectBlockClose();
            return stmt;
        }
        if (!stmt->target.attribute.empty() || stmt->target.names.size() != 1) fail("a block set takes one name");
        expectBlockClose();
        std::string end;
        stmt->body = parseBody({"endset"}, end);
        expectBlockClose();
        return stmt;
    }

    std::vector<MacroParam> parseParams() {
        std::vector<MacroParam> params;
        expectOp("(");
        while (!acceptOp(")")) {
            MacroParam p;
            p.name = expectName();
            if (acceptOp("=")) p.defaultValue = parseExpression();
            params.push_back(std::move(p));
            // A comma is demanded unless the list ends here, and the loop then checks for ")"
            // again. This allows a trailing comma, as in "(a, b=1,)"; the other bracketed lists
            // are read in the same way.
            if (!isOp(")")) expectOp(",");
        }
        return params;
    }

    StmtPtr parseMacro(int line) {
        auto stmt = std::make_unique<MacroStmt>(line);
        stmt->name = expectName();
        stmt->params = parseParams();
        expectBlockClose();
        std::string end;
        stmt->body = parseBody({"endmacro"}, end);
        // The repeated name is skipped without being compared to the macro's own name.
        if (peek().type == Tok::name) next();  // {% endmacro name %}
        expectBlockClose();
        return stmt;
    }

    StmtPtr parseCallBlock(int line) {
        auto stmt = std::make_unique<CallBlockStmt>(line);
        // Parameters directly after "call" belong to the block's body, as in "{% call(item)
        // list(items) %}", and have to be read before the macro call itself.
        if (isOp("(")) stmt->callerParams = parseParams();
        ExprPtr callee = parsePrimaryWithPostfix();
        if (dynamic_cast<Call*>(callee.get()) == nullptr) fail("a call block needs a macro call");
        // The type was checked just above, so the static cast is sound. Ownership passes straight
        // from one pointer to the other, and the call is neither leaked nor freed twice.
        stmt->call.reset(static_cast<Call*>(callee.release()));
        expectBlockClose();
        std::string end;
        stmt->body = parseBody({"endcall"}, end);
        expectBlockClose();
        return stmt;
    }

    StmtPtr parseFilterBlock(int line) {
        auto stmt = std::make_unique<FilterBlockStmt>(line);
        std::string name = expectName();
        // The filter has no operand in the tag, so it is left null; its input is the block's body,
        // held in the statement.
        stmt->filter = std::make_unique<FilterExpr>(line, nullptr, name);
        if (isOp("(")) stmt->filter->args = parseCallArgs();
        expectBlockClose();
        std::string end;
        stmt->body = parseBody({"endfilter"}, end);
        expectBlockClose();
        return stmt;
    }

    // ----- expressions -----

    ExprPtr parseTupleOrExpression() {
        int line = peek().line;
        ExprPtr first = parseExpression();
        if (!isOp(",")) return first;
        auto list = std::make_unique<ListExpr>(line);
        list->items.push_back(std::move(first));
        while (acceptOp(",")) {
            // Allows a comma directly before "%}", so "{% set x = 1, %}" makes a list of one.
            // Without any comma the expression is returned as it is.
            if (peek().type == Tok::blockClose) break;
            list->items.push_back(parseExpression());
        }
        return list;
    }

    // Entry point for a full expression. The levels below run from weakest to strongest binding:
    // or, and, not, comparison, + and -, ~, the multiplying operators, ** and the signs. Each
    // level parses its operands with the next stronger one and builds chains from left to right.
    ExprPtr parseExpression() {
        NestingGuard guard(*this);
        ExprPtr value = parseOr();
        while (isName("if")) {
            int line = next().line;
            auto c = std::make_unique<Conditional>(line);
            c->then = std::move(value);
            c->condition = parseOr();
            // The alternative is a full expression, so chains nest to the right: "a if x else b if
            // y else c" means a if x, else (b if y else c). Without "else" it stays null.
            if (acceptName("else")) c->otherwise = parseExpression();
            value = std::move(c);
        }
        return value;
    }

    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            int line = next().line;
            // std::move() is just a cast here; `left` is emptied when the new node takes it over,
            // after parseAnd() has returned. The order in which the arguments are evaluated
            // therefore does not matter. The other operator levels rely on this too.
            left = std::make_unique<Binary>(line, "or", std::move(left), parseAnd());
        }
        return left;
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (isName("and")) {
            int line = next().line;
            left = std::make_unique<Binary>(line, "and", std::move(left), parseNot());
        }
        return left;
    }

    ExprPtr parseNot() {
        NestingGuard guard(*this);
        if (isName("not")) {
            int line = next().line;
            // Calls itself, so "not not a" works. A comparison binds tighter, so "not a == b"
            // negates the whole comparison.
            return std::make_unique<Unary>(line, "not", parseNot());
        }
        return parseCompare();
    }

    ExprPtr parseCompare() {
        ExprPtr left = parseMath1();
        while (true) {
            int line = peek().line;
            std::string op;
            if (peek().type == Tok::op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                           peek().text == "<=" || peek().text == ">" || peek().text == ">=")) {
                op = next().text;
            } else if (isName("in")) {
                next();
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                next();
                next();
                op = "notin";
            } else {
                return left;
            }
            left = std::make_unique<Binary>(line, op, std::move(left), parseMath1());
        }
    }

    ExprPtr parseMath1() {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            const Token& t = next();
            left = std::make_unique<Binary>(t.line, t.text, std::move(left), parseConcat());
        }
        return left;
    }

    // Joining with "~" binds tighter than "+" and "-" but weaker than "*", so "a + b ~ c * d" is
    // read as a + (b ~ (c * d)).
    ExprPtr parseConcat() {
        ExprPtr left = parseMath2();
        while (isOp("~")) {
            int line = next().line;
            left = std::make_unique<Binary>(line, "~", std::move(left), parseMath2());
        }
        return left;
    }

    ExprPtr parseMath2() {
        ExprPtr left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const Token& t = next();
            left = std::make_unique<Binary>(t.line, t.text, std::move(left), parsePow());
        }
        return left;
    }

    // Repeated powers group from the left, unlike in Python: 2 ** 3 ** 2 is (2 ** 3) ** 2, which
    // is 64 and not 512. The sign belongs to the operand, so -2 ** 2 is (-2) ** 2.
    ExprPtr parsePow() {
        ExprPtr left = parseUnary(true);
        while (isOp("**")) {
            int line = next().line;
            left = std::make_unique<Binary>(line, "**", std::move(left), parseUnary(true));
        }
        return left;
    }

    ExprPtr parseUnary(bool withFilter) {
        NestingGuard guard(*this);
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            const Token& t = next();
            // The operand after a sign is parsed without its filters, which the outer call then
            // applies to the signed value. "-3|abs" is thus (-3)|abs and gives 3, not -3.
            node = std::make_unique<Unary>(t.line, t.text, parseUnary(false));
        } else {
            node = parsePrimaryWithPostfix();
        }
        if (withFilter) node = parseFilterChain(std::move(node));
        return node;
    }

    // Wraps the node in filters, "is" tests and calls as long as they follow, so the first one
    // written ends up innermost: "x|a|b" applies b to the result of a.
    ExprPtr parseFilterChain(ExprPtr node) {
        while (true) {
            if (isOp("|")) {
                int line = next().line;
                std::string name = expectName();
                while (acceptOp(".")) name += "." + expectName();
                auto f = std::make_unique<FilterExpr>(line, std::move(node), name);
                if (isOp("(")) f->args = parseCallArgs();
                node = std::move(f);
            } else if (isName("is")) {
                int line = next().line;
                bool negated = acceptName("not");
                std::string name = expectName();
                auto t = std::make_unique<TestExpr>(line, std::move(node), name, negated);
                if (isOp("(")) {
                    t->args = parseCallArgs();
                } else if ((peek().type == Tok::name || peek().type == Tok::string || peek().type == Tok::integer ||
                            peek().type == Tok::floating || isOp("[") || isOp("{")) &&
                           !isName("else") && !isName("or") && !isName("and") && !isName("if")) {
                    t->args.positional.push_back(parsePrimaryWithPostfix());
                }
                node = std::move(t);
            } else if (isOp("(")) {
                int line = peek().line;
                auto call = std::make_unique<Call>(line, std::move(node));
                call->args = parseCallArgs();
                node = std::move(call);
            } else {
                return node;
            }
        }
    }

    CallArgs parseCallArgs() {
        CallArgs args;
        expectOp("(");
        while (!acceptOp(")")) {
            // A name followed by "=" starts a named argument. A comparison such as f(a == b) is
            // not mistaken for one, because "==" is a token of its own.
            if (peek().type == Tok::name && isOp("=", 1)) {
                std::string name = next().text;
                next();
                args.named.emplace_back(std::move(name), parseExpression());
            } else {
                if (!args.named.empty()) fail("a positional argument follows a named one");
                args.positional.push_back(parseExpression());
            }
            if (!isOp(")")) expectOp(",");
        }
        return args;
    }

    // Parses an operand with the accesses and calls attached to it, so "a.b[0](c)" becomes a call
    // of a subscript of an attribute. Filters are not read here, which lets parseUnary() apply
    // them after the sign.
    ExprPtr parsePrimaryWithPostfix() {
        ExprPtr node = parsePrimary();
        while (true) {
            if (isOp(".")) {
                int line = next().line;
                // A number after the dot is an index, so "pair.0" builds the same node as
                // "pair[0]".
                if (peek().type == Tok::integer) {
                    node = std::make_unique<Subscript>(line, std::move(node),
                                                       std::make_unique<Literal>(line, Value::of(next().integer)));
                } else {
                    node = std::make_unique<Attribute>(line, std::move(node), expectName());
                }
            } else if (isOp("[")) {
                int line = next().line;
                node = parseSubscript(line, std::move(node));
            } else if (isOp("(")) {
                int line = peek().line;
                auto call = std::make_unique<Call>(line, std::move(node));
                call->args = parseCallArgs();
                node = std::move(call);
            } else {
                return node;
            }
        }
    }

    // Called after the "[" has been read. Without a colon this is a plain subscript, which needs
    // an index. With one it is a slice whose omitted parts stay null: "x[1:]" sets just the start
    // and "x[::2]" just the step.
    ExprPtr parseSubscript(int line, ExprPtr object) {
        ExprPtr start;
        if (!isOp(":")) start = parseExpression();
        if (!isOp(":")) {
            expectOp("]");
            return std::make_unique<Subscript>(line, std::move(object), std::move(start));
        }
        auto slice = std::make_unique<Slice>(line, std::move(object));
        slice->start = std::move(start);
        next();  // ':'
        if (!isOp(":") && !isOp("]")) slice->stop = parseExpression();
        if (acceptOp(":")) {
            if (!isOp("]")) slice->step = parseExpression();
        }
        expectOp("]");
        return slice;
    }

    ExprPtr parsePrimary() {
        const Token& t = peek();
        int line = t.line;
        switch (t.type) {
            case Tok::name: {
                std::string name = next().text;
                // The constants are recognised in both spellings before variables, so a variable
                // with one of these names cannot be read.
                if (name == "true" || name == "True") return std::make_unique<Literal>(line, Value::of(true));
                if (name == "false" || name == "False") return std::make_unique<Literal>(line, Value::of(false));
                if (name == "none" || name == "None") return std::make_unique<Literal>(line, Value::none());
                return std::make_unique<Name>(line, std::move(name));
            }
            case Tok::string: {
                std::string s = next().text;
                while (peek().type == Tok::string) s += next().text;  // adjacent literals join
                return std::make_unique<Literal>(line, Value::of(std::move(s)));
            }
            case Tok::integer:
                return std::make_unique<Literal>(line, Value::of(next().integer));
            case Tok::floating:
                return std::make_unique<Literal>(line, Value::of(next().floating));
            case Tok::op:
                // Parentheses group or build a list, depending on a comma: "()" is an empty list,
                // "(a)" is a itself and "(a,)" is a list of one. There is no separate tuple node.
                if (t.text == "(") {
                    next();
                    if (acceptOp(")")) return std::make_unique<ListExpr>(line);
                    ExprPtr first = parseExpression();
                    if (acceptOp(")")) return first;
                    auto list = std::make_unique<ListExpr>(line);
                    list->items.push_back(std::move(first));
                    while (acceptOp(",")) {
                        if (isOp(")")) break;
                        list->items.push_back(parseExpression());
                    }
                    expectOp(")");
                    return list;
                }
                if (t.text == "[") {
                    next();
                    auto list = std::make_unique<ListExpr>(line);
                    while (!acceptOp("]")) {
                        list->items.push_back(parseExpression());
                        if (!isOp("]")) expectOp(",");
                    }
                    return list;
                }
                if (t.text == "{") {
                    next();
                    auto dict = std::make_unique<DictExpr>(line);
                    while (!acceptOp("}")) {
                        // A key is a full expression, so an unquoted name is read as a variable
                        // and not as the key's text.
                        ExprPtr key = parseExpression();
                        expectOp(":");
                        dict->items.emplace_back(std::move(key), parseExpression());
                        if (!isOp("}")) expectOp(",");
                    }
                    return dict;
                }
                break;
            default:
                break;
        }
        // Reached by tokens that cannot start an operand, such as a closing tag or a stray
        // operator. fail() does not return, so no result is needed here.
        fail("expected an expression" + describeFound());
    }
};

}  // namespace

// Runs both stages one after the other; an error in either leaves as a TemplateError with its
// line. The tokens hold copies of their text, so the parser itself no longer refers to `source`.
std::unique_ptr<Program> parseTemplate(std::string_view source, bool trimBlocks, bool lstripBlocks) {
    Lexer lexer(source, trimBlocks, lstripBlocks);
    Parser parser(lexer.run());
    return parser.run();
}

}  // namespace brevon::jinja
