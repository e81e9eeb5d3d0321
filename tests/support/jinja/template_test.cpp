/*
 * Checks the template engine by rendering short sources and comparing the exact output, or by
 * provoking errors and comparing their line and message. Most cases are table rows: runTable()
 * renders the success rows with default options, while the error and bound tests loop over rows of
 * their own, and every row runs under a trace with its name. Contexts are parsed as ordered_json,
 * whose objects keep insertion order, because some expected strings depend on the order of keys.
 * The remaining checks build a Template directly to try other options or repeated rendering.
 */
#include "support/jinja/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brevon::jinja::Options;
using brevon::jinja::Template;
using brevon::jinja::TemplateError;
using Json = nlohmann::ordered_json;

// context holds the template's variables, and "{}" renders with none. expected is compared in
// full, so blanks and newlines count.
struct RenderCase {
    const char* name;
    const char* source;
    const char* context;  // JSON object
    const char* expected;
};

// A failing row is recorded and the next one still runs, since neither EXPECT_EQ nor ADD_FAILURE
// stops the test. Only TemplateError is caught: a context that is not valid JSON throws another
// type, which leaves the loop and ends the test at that row.
void runTable(const std::vector<RenderCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(Template(c.source).render(Json::parse(c.context)), c.expected);
        } catch (const TemplateError& e) {
            ADD_FAILURE() << "error: " << e.what();
        }
    }
}

// Loop variables and scope are the subtle part here. For [1,2,3] the row "revindex and neighbours"
// prints 3, nothing and 2 in the first pass, 2, 1 and 3 in the second, then 1, 2 and nothing, as a
// neighbour beyond either end is undefined and prints empty; this gives "32,213,12,". A plain set
// inside a loop stays in that loop, so x is still 1 afterwards, while a namespace attribute
// outlives it and adds up to 1 + 2 + 3 = 6.
TEST(JinjaTemplateTest, StatementsAndLoops) {
    // Loop control must pass through blocks that capture text. In the row with set and filter
    // blocks, pass 0 prints "0x", pass 1 continues from inside the set block and prints nothing,
    // pass 2 prints "2x", and pass 3 breaks inside the filter block, so the result is "0x2x". A
    // break in the else part of an empty inner loop belongs to the outer loop, which therefore
    // stops after printing 1.
    runTable({
        {"if elif else", "{% if x > 2 %}big{% elif x > 0 %}small{% else %}none{% endif %}", R"({"x": 1})", "small"},
        {"for with loop variables",
         "{% for i in items %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% "
         "endfor %}",
         R"({"items": ["a", "b"]})", "10TrueFalse2;21FalseTrue2;"},
        {"revindex and neighbours",
         "{% for i in [1,2,3] %}{{ loop.revindex }}{{ loop.previtem }}{{ loop.nextitem }},{% endfor %}", "{}",
         "32,213,12,"},
        {"for else on empty", "{% for i in [] %}x{% else %}empty{% endfor %}", "{}", "empty"},
        {"for with filter condition", "{% for i in range(6) if i is odd %}{{ i }}{% endfor %}", "{}", "135"},
        {"tuple unpacking over items", "{% for k, v in d.items() %}{{ k }}={{ v }} {% endfor %}",
         R"({"d": {"b": 1, "a": 2}})", "b=1 a=2 "},
        {"filter in iterable", "{% for m in msgs|selectattr('role', 'equalto', 'user') %}{{ m.content }}{% endfor %}",
         R"({"msgs": [{"role": "user", "content": "u1"}, {"role": "bot", "content": "b"}, {"role": "user", "content": "u2"}]})",
         "u1u2"},
        {"break and continue",
         "{% for i in range(10) %}{% if i == 1 %}{% continue %}{% endif %}{% if i == 4 %}{% break %}{% endif %}{{ i "
         "}}{% endfor %}",
         "{}", "023"},
        {"loop control through if, set block and filter block",
         "{% for i in range(5) %}{% set s %}{% if i == 1 %}{% continue %}{% endif %}x{% endset %}"
         "{% filter upper %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfilter %}{{ s }}{% endfor %}",
         "{}", "0x2x"},
        {"break in for else leaves the outer loop",
         "{% for i in [1, 2] %}{{ i }}{% for j in [] %}{% else %}{% break %}{% endfor %}{% endfor %}", "{}", "1"},
        {"loop cycle", "{% for i in range(4) %}{{ loop.cycle('a', 'b') }}{% endfor %}", "{}", "abab"},
        {"set does not leave a loop", "{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "{}", "1"},
        {"namespace carries out of a loop",
         "{% set ns = namespace(n=0) %}{% for i in [1,2,3] %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", "{}",
         "6"},
        {"block set", "{% set body %}a{{ 1 + 1 }}b{% endset %}[{{ body }}]", "{}", "[a2b]"},
        {"tuple set", "{% set a, b = [1, 2] %}{{ b }}{{ a }}", "{}", "21"},
        {"macro with defaults",
         "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('Ann') }}{{ greet('Bo', "
         "punct='?') }}",
         "{}", "Hi Ann!Hi Bo?"},
        {"macro sees top level", "{% set who = 'top' %}{% macro m() %}{{ who }}{% endmacro %}{{ m() }}", "{}", "top"},
        {"call block",
         "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold{% endcall "
         "%}",
         "{}", "<b>bold</b>"},
        {"call block with arguments",
         "{% macro each(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(x) each([1,2]) %}[{{ x "
         "}}]{% endcall %}",
         "{}", "[1][2]"},
        {"filter block", "{% filter upper %}shout{% endfilter %}", "{}", "SHOUT"},
        {"generation block", "{% generation %}kept{% endgeneration %}", "{}", "kept"},
        {"comment", "a{# note #}b", "{}", "ab"},
    });
}

// Arithmetic follows Python: // rounds down, so -7 // 2 is -4, and % takes the sign of the
// divisor, so -7 % 3 is 2. A leading minus applies before a filter, so -1|abs is 1, whereas "not"
// applies after a test, so "not x is none" means not (x is none). Slices count characters and not
// bytes: reversing 'héllo' must keep the two UTF-8 bytes of é in order.
TEST(JinjaTemplateTest, ExpressionsFollowTheUsualPrecedence) {
    // The edge row writes the smallest integer as -9223372036854775807 - 1 because its magnitude
    // does not fit in a signed 64-bit value. Taking that number % -1 must give 0, although the
    // same operation is undefined in C++. The range in that row yields one element, as a further
    // step of 5 would pass the largest integer. The row on string escapes uses a raw literal so
    // that the backslash reaches the template unchanged.
    runTable({
        {"arithmetic",
         "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 3 }} {{ 7 / 2 "
         "}}",
         "{}", "7 9 3 -4 1 2 8 3.5"},
        {"unary minus and filters", "{{ -1|abs }} {{ - 2 + 5 }}", "{}", "1 3"},
        {"concatenation", "{{ 'a' ~ 1 ~ none }} {{ 'x' + 'y' }} {{ [1] + [2] }}", "{}", "a1None xy [1, 2]"},
        {"comparisons and logic", "{{ 1 < 2 and 2 < 3 }} {{ not 1 == 1 or false }} {{ 'b' > 'a' }} {{ 1 == 1.0 }}",
         "{}", "True False True True"},
        {"and/or return operands", "{{ '' or 'fallback' }} {{ 'a' and 'b' }}", "{}", "fallback b"},
        {"in and not in", "{{ 'ell' in 'hello' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }}", "{}",
         "True True True True"},
        {"conditional expression", "{{ 'yes' if x else 'no' }} {{ 'only' if false }}|", R"({"x": 0})", "no |"},
        {"is tests",
         "{{ x is defined }} {{ y is undefined }} {{ n is none }} {{ s is string }} {{ 1 is number }} {{ d is mapping "
         "}} {{ l is iterable }} {{ t is true }} {{ t is false }} {{ 4 is divisibleby 2 }} {{ x is not none }}",
         R"({"x": 1, "n": null, "s": "s", "d": {}, "l": [], "t": true})",
         "True True True True True True True True False True True"},
        {"test binds tighter than not", "{{ not x is none }}", R"({"x": 1})", "True"},
        {"slicing",
         "{{ [1,2,3,4][::-1] }} {{ 'hello'[1:3] }} {{ [1,2,3][-1] }} {{ 'héllo'[::-1] }} {{ [1,2,3,4,5][1::2] }}", "{}",
         "[4, 3, 2, 1] el 3 olléh [2, 4]"},
        {"attribute and item access", "{{ m.role }}{{ m['content'] }}{{ m.missing }}{{ l[5] }}|{{ l.0 }}",
         R"({"m": {"role": "r", "content": "c"}, "l": ["z"]})", "rc|z"},
        {"literals", "{{ [1, 'a', none, true] }} {{ {'k': 'v'} }} {{ 1.5 }} {{ 2.0 }} {{ (1, 2) }}", "{}",
         "[1, 'a', None, True] {'k': 'v'} 1.5 2.0 [1, 2]"},
        {"string escapes", R"({{ 'a\nb' }}|{{ "it's" }}|{{ 'x' 'y' }})", "{}", "a\nb|it's|xy"},
        {"undefined is falsy and empty",
         "[{{ nothing }}]{% if nothing %}x{% endif %}{{ nothing.deeper }}{{ nothing|length }}", "{}", "[]0"},
        {"dict methods",
         "{{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('z', 9) }} {{ d.get('z') }}",
         R"({"d": {"a": 1, "b": 2}})", "['a', 'b'] [1, 2] 1 9 None"},
        {"string methods",
         "{{ s.startswith('<a') }} {{ s.endswith(('x', 'b>')) }} {{ '  t  '.strip() }}|{{ 'xxtxx'.lstrip('x') }}|{{ "
         "'\n\nt\n'.rstrip('\n') }}|{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'aXbX'.replace('X', '-') }} {{ "
         "'Ab'.upper() }}{{ 'Ab'.lower() }} {{ 'hello world'.title() }} {{ '{} and {}'.format(1, 'x') }}",
         R"({"s": "<a><b>"})", "True True t|txx|\n\nt|['a', 'b', '', 'c'] ['a', 'b'] a-b- ABab Hello World 1 and x"},
        {"split and index from the end",
         "{{ s.split('</think>')[-1].lstrip('\n') }}|{{ s.split('</think>')[0].split('<think>')[-1] }}",
         R"({"s": "<think>r</think>\n\nanswer"})", "answer|r"},
        {"list append through set", "{% set xs = [] %}{% set _ = xs.append(1) %}{% do xs.append(2) %}{{ xs }}", "{}",
         "[1, 2]"},
        {"percent formatting", "{{ '%s-%d' % ('a', 3) }}", "{}", "a-3"},
        // Integers are 64-bit: up to the edges they compute as usual, past them they fail (below).
        {"integers at their edges",
         "{{ 9223372036854775807 - 1 + 1 }} {{ -9223372036854775807 - 1 }} {{ (-9223372036854775807 - 1) % -1 }} "
         "{{ 2 ** 62 }} {{ (-1) ** 65 }} {{ 3 ** 0 }} {{ range(9223372036854775806, 9223372036854775807, 5) }}",
         "{}", "9223372036854775807 -9223372036854775808 0 4611686018427387904 -1 1 [9223372036854775806]"},
    });
}

// A default replaces undefined values only, so '' stays '' unless the second argument is true, and
// a 0 is kept. The int filter cuts 3.9 to 3 and turns text that is no number into 0. With only a
// name, selectattr keeps the items whose attribute is truthy, which leaves one of the three
// messages.
TEST(JinjaTemplateTest, Filters) {
    // The replace row limits the count to 2, so 'aaa' becomes 'bba' and the whole line reads "x",
    // "A", "b", "bba" without gaps. The indent filter leaves the first line and blank lines as
    // they are, so only b and c move by two spaces. In the tojson row z must stay ahead of a,
    // which a key-sorting JSON type would not preserve.
    runTable({
        {"length and count", "{{ [1,2]|length }} {{ 'héllo'|length }} {{ {'a':1}|count }}", "{}", "2 5 1"},
        {"tojson keeps key order and unicode", "{{ v|tojson }}", R"({"v": {"z": 1, "a": [true, null, 1.5, "é\"\n"]}})",
         R"({"z": 1, "a": [true, null, 1.5, "é\"\n"]})"},
        {"tojson with indent", "{{ v|tojson(indent=2) }}", R"({"v": {"a": [1, 2], "b": {}}})",
         "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
        {"trim, upper, lower, replace",
         "{{ '  x  '|trim }}{{ 'a'|upper }}{{ 'B'|lower }}{{ 'aaa'|replace('a', 'b', 2) }}", "{}", "xAbbba"},
        {"join and map", "{{ [1,2,3]|join(', ') }} {{ users|map(attribute='name')|join('/') }}",
         R"({"users": [{"name": "a"}, {"name": "b"}]})", "1, 2, 3 a/b"},
        {"map with nested attribute", "{{ tools|map(attribute='function.name')|list }}",
         R"({"tools": [{"function": {"name": "f"}}, {"function": {"name": "g"}}]})", "['f', 'g']"},
        {"default", "{{ missing|default('d') }} {{ ''|default('e', true) }} {{ ''|default('e') }}|{{ x|d('no') }}",
         R"({"x": 0})", "d e |0"},
        {"first, last, list, string", "{{ [3,4]|first }}{{ [3,4]|last }}{{ 'ab'|list }}{{ 12|string ~ 'x' }}", "{}",
         "34['a', 'b']12x"},
        {"int and float", "{{ '42'|int + 1 }} {{ 3.9|int }} {{ 'x'|int }} {{ '2.5'|float }} {{ 2|float }}", "{}",
         "43 3 0 2.5 2.0"},
        {"selectattr and rejectattr",
         "{{ ms|selectattr('tool_calls')|list|length }} {{ ms|rejectattr('role', 'eq', "
         "'user')|map(attribute='role')|list }} {{ ms|selectattr('role', 'in', ['user'])|list|length }}",
         R"({"ms": [{"role": "user"}, {"role": "assistant", "tool_calls": [1]}, {"role": "tool"}]})",
         "1 ['assistant', 'tool'] 1"},
        {"safe and items", "{{ '<b>'|safe }} {{ {'a': 1}|items|list }}", "{}", "<b> [['a', 1]]"},
        {"sort, unique, reverse, sum",
         "{{ [3,1,2]|sort }} {{ [1,1,2]|unique|list }} {{ [1,2]|reverse|list }} {{ [1,2,3]|sum }}", "{}",
         "[1, 2, 3] [1, 2] [2, 1] 6"},
        {"indent", "{{ 'a\nb\n\nc'|indent(2) }}", "{}", "a\n  b\n\n  c"},
        {"format", "{{ '%s=%d'|format('n', 3) }} {{ 'just %s'|format('one') }}", "{}", "n=3 just one"},
        {"filter binds tighter than comparison", "{{ tools|length > 0 }} {{ x|default('') ~ 'y' }}",
         R"({"tools": [1]})", "True y"},
        {"capitalize and title", "{{ 'hELLO'|capitalize }} {{ 'a b'|title }}", "{}", "Hello A B"},
    });
}

// These rows rely on the default options, which drop the newline after a block tag and the
// indentation before it. Output tags are exempt and keep their newline. A minus sign strips all
// whitespace on its side, newlines included, while a plus sign keeps the indentation that would
// otherwise go.
TEST(JinjaTemplateTest, WhitespaceControl) {
    // In the lstrip_blocks row both tag lines vanish whole, indentation and newline alike, which
    // leaves "<\n", "    x\n" and ">".
    runTable({
        {"minus strips around tags", "a  {%- if true -%}  b  {%- endif -%}  c", "{}", "abc"},
        {"minus on output", "x\n  {{- 'y' -}}\n  z", "{}", "xyz"},
        {"trim_blocks drops the newline after a block tag", "{% if true %}\nyes\n{% endif %}\nend", "{}", "yes\nend"},
        {"lstrip_blocks drops indentation before a block tag", "<\n    {% if true %}\n    x\n    {% endif %}\n>", "{}",
         "<\n    x\n>"},
        {"output tags keep their newline", "{{ 'a' }}\nb", "{}", "a\nb"},
        {"plus keeps indentation", "  {%+ if true %}x{% endif %}", "{}", "  x"},
        {"comment with trim", "a\n{# c #}\nb", "{}", "a\nb"},
    });
    // Without the chat-template options, text is kept as written.
    Template plain("{% if true %}\n  x\n{% endif %}", Options{false, false});
    // The newline after the opening tag survives here; with the defaults it would be dropped and
    // the result would be "  x\n".
    EXPECT_EQ(plain.render(Json::object()), "\n  x\n");
}

// line is the one the error must report, and fragment need only occur somewhere in its message, so
// the rest of the wording may change freely.
struct ErrorCase {
    const char* name;
    const char* source;
    int line;
    const char* fragment;
};

TEST(JinjaTemplateTest, ErrorsNameTheLine) {
    const std::vector<ErrorCase> parseErrors = {
        {"unsupported tag", "ok\n{% include 'x' %}", 2, "unsupported tag 'include'"},
        {"unclosed if", "{% if x %}\nyes", 2, "missing 'elif' or 'else' or 'endif'"},
        {"unterminated output", "a\n\n{{ x ", 3, "unterminated '{{'"},
        {"bad expression", "{{ 1 + }}", 1, "expected an expression"},
        {"unterminated string", "{{ 'abc }}", 1, "unterminated string"},
        {"stray end tag", "{% endfor %}", 1, "unsupported tag 'endfor'"},
        {"nesting beyond the limit", nullptr, 1, "template nesting too deep"},
    };
    // Takes the place of the null source in the nesting row. A parser that descends one level per
    // parenthesis would go 5000 levels down, so it has to refuse with an error before the stack
    // runs out.
    const std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    for (const auto& c : parseErrors) {
        SCOPED_TRACE(c.name);
        try {
            // Nothing is rendered in this loop, so the error must come from construction alone.
            Template t(c.source ? std::string(c.source) : deep);
            ADD_FAILURE() << "parsed";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
    const std::vector<ErrorCase> renderErrors = {
        {"raise_exception", "a\n{{ raise_exception('roles must alternate') }}", 2, "roles must alternate"},
        {"unknown filter", "{{ 1|frobnicate }}", 1, "unknown filter 'frobnicate'"},
        {"bad operands", "\n{{ 'a' - 1 }}", 2, "unsupported operand types"},
        {"calling undefined", "{{ nope() }}", 1, "undefined"},
        {"assigning to a plain map", "{% set d = {} %}{% set d.x = 1 %}", 1, "not a namespace"},
        // A value that held itself would print, serialize and compare without end.
        {"a namespace into itself", "{% set ns = namespace(x=0) %}\n{% set ns.x = [1, {'y': ns}] %}{{ ns }}", 2,
         "cannot assign 'ns' to its own attribute 'x'"},
        {"a list into itself", "{% set l = [1] %}{% set _ = l.append([l]) %}{{ l|tojson }}", 1,
         "cannot append a list to itself"},
        {"unbounded recursion", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", 1, "too many nested macro calls"},
        {"integer sum past 64 bits", "\n{{ 9223372036854775807 + 1 }}", 2, "integer overflow in +"},
        {"integer difference past 64 bits", "{{ -9223372036854775807 - 2 }}", 1, "integer overflow in -"},
        {"integer product past 64 bits", "{{ 4294967296 * 4294967296 }}", 1, "integer overflow in *"},
        {"integer power past 64 bits", "{{ 2 ** 63 }}", 1, "integer overflow in **"},
        {"floor division of the smallest by -1", "{{ (-9223372036854775807 - 1) // -1 }}", 1, "integer overflow in //"},
        {"negating the smallest", "{{ -(-9223372036854775807 - 1) }}", 1, "integer overflow in -"},
        {"abs of the smallest", "{{ (-9223372036854775807 - 1)|abs }}", 1, "integer overflow in abs"},
        {"break outside a loop", "a{% break %}", 0, "'break' or 'continue' outside a loop"},
        // A loop control ends its own loop's body only; it cannot leave a macro for the caller's loop.
        {"continue leaving a macro",
         "{% macro m() %}\n{% continue %}{% endmacro %}{% for i in [1] %}{{ m() }}{% endfor %}", 1,
         "'break' or 'continue' outside a loop"},
    };
    for (const auto& c : renderErrors) {
        SCOPED_TRACE(c.name);
        try {
            // Construction and rendering share the try block, so this loop does not tell which of
            // the two raised the error.
            Template(c.source).render(Json::object());
            ADD_FAILURE() << "rendered";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

// A template comes with the model's files: neither its loops nor the text it builds may grow without end.
TEST(JinjaTemplateTest, RenderingIsBounded) {
    // maxSteps is set per row so that small loops can reach the bound quickly; the rows about text
    // length keep the default and must fail on size instead.
    struct Case {
        const char* name;
        const char* source;
        std::int64_t maxSteps;
        int line;
        const char* fragment;
    };
    const std::int64_t defaultSteps = Options{}.maxSteps;
    const std::vector<Case> cases = {
        {"nested loops at the default bound",
         "{% for i in range(1000000) %}\n{% for j in range(1000000) %}{% endfor %}{% endfor %}", defaultSteps, 2,
         "more than 1000000 loop iterations and calls"},
        {"loop filter", "{% for i in range(100) %}{% for j in range(100) if j < 0 %}{% endfor %}{% endfor %}", 1000, 1,
         "more than 1000 loop iterations"},
        {"macro calls", "{% macro f() %}{% endmacro %}{% for i in range(100) %}\n{{ f() }}{% endfor %}", 60, 1,
         "more than 60 loop iterations"},
        {"caller calls",
         "{% macro m() %}{% for i in range(100) %}{{ caller() }}{% endfor %}{% endmacro %}"
         "{% call m() %}x{% endcall %}",
         150, 1, "more than 150 loop iterations"},
        {"doubling with ~",
         "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         defaultSteps, 1, "template text longer than 33554432 bytes"},
        {"doubling with +",
         "{% set ns = namespace(s='x') %}{% for i in range(64) %}\n{% set ns.s = ns.s + ns.s %}{% endfor %}",
         defaultSteps, 2, "template text longer than"},
        {"replace method", "{% set s = 'x' * 5000000 %}{{ s.replace('', s) }}", defaultSteps, 1,
         "template text longer than"},
        {"replace filter", "{% set s = 'x' * 5000000 %}\n{{ s|replace('x', s) }}", defaultSteps, 2,
         "template text longer than"},
        {"join filter",
         "{% set s = 'x' * 5000000 %}{% set l = [] %}{% for i in range(8) %}{% set _ = l.append(s) %}"
         "{% endfor %}{{ l|join }}",
         defaultSteps, 1, "template text longer than"},
        {"join method",
         "{% set s = 'x' * 5000000 %}{% set l = [] %}{% for i in range(8) %}{% set _ = l.append(s) %}"
         "{% endfor %}{{ ''.join(l) }}",
         defaultSteps, 1, "template text longer than"},
        {"indent width", "{{ 'ab'|indent(1000000000000, true) }}", defaultSteps, 1, "template text longer than"},
        {"output", "{% set s = 'x' * 5000000 %}{% for i in range(8) %}{{ s }}{% endfor %}", defaultSteps, 1,
         "template text longer than"},
    };
    // The text limit of 33554432 bytes is 2 to the power 25, so doubling one byte passes it by
    // round 26. The join and output rows combine eight strings of 5000000 bytes, each allowed
    // alone, into 40000000. Replacing every x by the whole string would need 25 trillion bytes, so
    // the limit has to act before such a result is complete.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.maxSteps = c.maxSteps;
        try {
            Template(c.source, options).render(Json::object());
            ADD_FAILURE() << "rendered";
        } catch (const TemplateError& e) {
            // The line tells which construct hit the bound, which matters in the rows that spread
            // their tags over two lines.
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
    // Exactly at the bound still renders, and so does the same template again (the count is per rendering);
    // a negative indent width indents with nothing.
    Options options;
    // Ten outer passes and 10 * 10 inner ones make exactly 110 steps, so one step less would make
    // this template fail.
    options.maxSteps = 110;
    const Template t(
        "{% set ns = namespace(n=0) %}{% for i in range(10) %}{% for j in range(10) %}{% set ns.n = ns.n + 1 %}"
        "{% endfor %}{% endfor %}{{ ns.n }}",
        options);
    EXPECT_EQ(t.render(Json::object()), "100");
    // A count carried over from the first rendering would start at 110 and fail on the first pass.
    EXPECT_EQ(t.render(Json::object()), "100");
    // The true argument asks for the first line to be indented as well, so both lines must come
    // out unchanged.
    EXPECT_EQ(Template("{{ 'a\nb'|indent(-3, true) }}").render(Json::object()), "a\nb");
}

// A Template can be kept and rendered many times, which holds only if each rendering starts with
// fresh variables.
TEST(JinjaTemplateTest, RenderingDoesNotChangeTheContextOrTheTemplate) {
    Template t("{% set ns = namespace(n=0) %}{% for m in ms %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.n }}");
    Json context = Json::parse(R"({"ms": [1, 2]})");
    EXPECT_EQ(t.render(context), "2");
    // If ns outlived the first rendering, this would print 4.
    EXPECT_EQ(t.render(context), "2");
    // dump() without arguments writes no spaces, unlike the template's tojson, which puts one
    // after each comma and colon.
    EXPECT_EQ(context.dump(), R"({"ms":[1,2]})");
}

}  // namespace
