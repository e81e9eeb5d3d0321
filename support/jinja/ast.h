/*
 * Holds a parsed template as a tree with two kinds of node: expressions, which yield a Value, and
 * statements, which append text to an output string. Parents own their children through
 * unique_ptr, so destroying a Program frees the tree below it. Evaluation and rendering walk down
 * from the root and hand the same Context along by reference. On the way back a statement returns
 * a Flow, which lets a break or continue nested in inner bodies reach its loop. Many constructors
 * take only the required parts, and the optional ones are assigned to the public members
 * afterwards.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/jinja/value.h"

// Syntax tree of a parsed template; evaluation lives in interpreter.cpp.
namespace brevon::jinja {

class Context;

// Nodes are deleted through ExprPtr, so the destructor has to stay virtual. The line is set at
// construction and stays with the node.
struct Expr {
    explicit Expr(int l) : line(l) {}
    virtual ~Expr() = default;
    virtual Value eval(Context& context) const = 0;
    int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Literal final : Expr {
    Literal(int l, Value v) : Expr(l), value(std::move(v)) {}
    Value eval(Context&) const override { return value; }
    Value value;
};

struct Name final : Expr {
    Name(int l, std::string n) : Expr(l), name(std::move(n)) {}
    Value eval(Context& context) const override;
    std::string name;
};

struct ListExpr final : Expr {
    explicit ListExpr(int l) : Expr(l) {}
    Value eval(Context& context) const override;
    std::vector<ExprPtr> items;
};

// Keys are expressions too, so they are known only at evaluation. The vector keeps the pairs in
// the order they were added and does not merge duplicates.
struct DictExpr final : Expr {
    explicit DictExpr(int l) : Expr(l) {}
    Value eval(Context& context) const override;
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

// The member name is fixed text here, whereas Subscript holds its key as an expression that must
// be evaluated first.
struct Attribute final : Expr {
    Attribute(int l, ExprPtr o, std::string n) : Expr(l), object(std::move(o)), name(std::move(n)) {}
    Value eval(Context& context) const override;
    ExprPtr object;
    std::string name;
};

struct Subscript final : Expr {
    Subscript(int l, ExprPtr o, ExprPtr k) : Expr(l), object(std::move(o)), key(std::move(k)) {}
    Value eval(Context& context) const override;
    ExprPtr object, key;
};

// The constructor sets only the object. A bound that is not assigned later stays null, so check
// each one before evaluating it.
struct Slice final : Expr {
    Slice(int l, ExprPtr o) : Expr(l), object(std::move(o)) {}
    Value eval(Context& context) const override;
    ExprPtr object, start, stop, step;
};

// Shared by calls, filters and tests. Named arguments sit in a vector, which keeps their order and
// would also hold a repeated name.
struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

// The callee is an expression rather than a name, so the result of an attribute lookup can be
// called as well.
struct Call final : Expr {
    Call(int l, ExprPtr c) : Expr(l), callee(std::move(c)) {}
    Value eval(Context& context) const override;
    ExprPtr callee;
    CallArgs args;
};

// The filtered value is kept apart from the arguments: `x|join(',')` has x as value, "join" as
// name and one positional argument.
struct FilterExpr final : Expr {
    FilterExpr(int l, ExprPtr v, std::string n) : Expr(l), value(std::move(v)), name(std::move(n)) {}
    Value eval(Context& context) const override;
    ExprPtr value;
    std::string name;
    CallArgs args;
};

struct TestExpr final : Expr {
    TestExpr(int l, ExprPtr v, std::string n, bool neg)
        : Expr(l), value(std::move(v)), name(std::move(n)), negated(neg) {}
    Value eval(Context& context) const override;
    ExprPtr value;
    std::string name;
    bool negated;
    CallArgs args;
};

struct Unary final : Expr {
    Unary(int l, std::string o, ExprPtr v) : Expr(l), op(std::move(o)), value(std::move(v)) {}
    Value eval(Context& context) const override;
    std::string op;  // "not", "-", "+"
    ExprPtr value;
};

// `and` and `or` share this node with arithmetic. Both operands are held unevaluated, which leaves
// eval free to skip the right one.
struct Binary final : Expr {
    Binary(int l, std::string o, ExprPtr a, ExprPtr b)
        : Expr(l), op(std::move(o)), left(std::move(a)), right(std::move(b)) {}
    Value eval(Context& context) const override;
    std::string op;  // or and == != < <= > >= in notin + - * / // % ** ~
    ExprPtr left, right;
};

struct Conditional final : Expr {
    explicit Conditional(int l) : Expr(l) {}
    Value eval(Context& context) const override;
    ExprPtr condition, then, otherwise;  // otherwise may be null (undefined)
};

// ---------------------------------------------------------------------------------------------------------

// How rendering goes on after a statement: on with the next one, or out of the innermost loop's body
// ({% break %}, {% continue %}); statements that hold a body pass a loop control up to the loop.
enum class Flow { next, breakLoop, continueLoop };

// render appends to `out` and reports how to go on. Code that renders a body must look at each
// returned Flow, or a break or continue would be lost.
struct Stmt {
    explicit Stmt(int l) : line(l) {}
    virtual ~Stmt() = default;
    virtual Flow render(Context& context, std::string& out) const = 0;
    int line;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct TextStmt final : Stmt {
    TextStmt(int l, std::string t) : Stmt(l), text(std::move(t)) {}
    Flow render(Context&, std::string& out) const override {
        out += text;
        return Flow::next;
    }
    std::string text;
};

struct OutputStmt final : Stmt {
    OutputStmt(int l, ExprPtr e) : Stmt(l), expr(std::move(e)) {}
    Flow render(Context& context, std::string& out) const override;
    ExprPtr expr;
};

// Branches are kept in order, if first and then each elif. Test a condition for null before
// calling eval on it.
struct IfStmt final : Stmt {
    explicit IfStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    std::vector<std::pair<ExprPtr, Body>> branches;  // a null condition is the else branch
};

// Assignment targets: a name, a tuple of names, or namespace attribute.
struct Target {
    // `a, b` gives the names "a" and "b" with an empty attribute; `ns.x` gives the single name
    // "ns" and the attribute "x".
    std::vector<std::string> names;  // one name, or several for unpacking
    std::string attribute;           // set when the target is names[0].attribute
};

// The filter stays null and elseBody empty unless they are assigned after construction.
struct ForStmt final : Stmt {
    explicit ForStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    Target target;
    ExprPtr iterable, filter;
    Body body, elseBody;
};

struct SetStmt final : Stmt {
    explicit SetStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    Target target;
    ExprPtr value;  // null for a block set
    Body body;
};

// The default is kept as an expression, not as a computed value, and stays null when none is
// assigned.
struct MacroParam {
    std::string name;
    ExprPtr defaultValue;
};

struct MacroStmt final : Stmt {
    explicit MacroStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    std::string name;
    std::vector<MacroParam> params;
    Body body;
};

// callerParams are separate from the arguments inside `call`. Holding a Call rather than an
// ExprPtr gives access to those arguments without a cast.
struct CallBlockStmt final : Stmt {
    explicit CallBlockStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    std::vector<MacroParam> callerParams;
    std::unique_ptr<Call> call;
    Body body;
};

// The concrete FilterExpr type keeps its name, args and value reachable without a cast.
struct FilterBlockStmt final : Stmt {
    explicit FilterBlockStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    std::unique_ptr<FilterExpr> filter;  // its value is filled with the rendered body
    Body body;
};

struct BlockStmt final : Stmt {  // a tag whose body is rendered as it is (generation)
    explicit BlockStmt(int l) : Stmt(l) {}
    Flow render(Context& context, std::string& out) const override;
    Body body;
};

struct LoopControlStmt final : Stmt {
    LoopControlStmt(int l, bool b) : Stmt(l), isBreak(b) {}
    Flow render(Context& context, std::string& out) const override;
    bool isBreak;
};

struct ExprStmt final : Stmt {  // {% do expr %}
    ExprStmt(int l, ExprPtr e) : Stmt(l), expr(std::move(e)) {}
    Flow render(Context& context, std::string& out) const override;
    ExprPtr expr;
};

struct Program {
    Body body;
};

}  // namespace brevon::jinja
