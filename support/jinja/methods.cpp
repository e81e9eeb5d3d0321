// Methods of strings, maps and lists (`value.name(args)`): one row per name and kind, each giving a function
// bound to the value.
#include <utf8proc.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "support/jinja/internal/builtins.h"
#include "support/jinja/internal/operations.h"
#include "support/jinja/template.h"
#include "support/text/case.h"

namespace brevon::jinja::internal {

namespace {

// Makes the method of `object` called `name`.
using Method = Value (*)(const Value& object, const std::string& name);
using MethodTable = std::unordered_map<std::string_view, Method>;

// Wraps a closure as a callable Value. The makers below copy what they need into the closure,
// because `object` is just a reference and the function may be called later. String methods copy
// the text itself; map and list methods copy the pointer to the container, so they work on its
// contents at call time, not at lookup time.
Value bind(std::function<Value(const Arguments&)> fn) { return Value::of(Function(std::move(fn))); }

// ---- Strings ----

Value startsOrEndsWith(const Value& object, const std::string& name) {
    // One maker serves both names, so the choice is settled here and the closure carries a flag
    // instead of comparing names on each call.
    const bool starts = name == "startswith";
    return bind([s = object.string, starts](const Arguments& a) {
        const Value* arg = a.get(0, "prefix");
        if (!arg) throw TemplateError("startswith/endswith needs an argument", 0);
        // A list argument means that one match is enough; a single value is treated as a list of
        // one. With ["a", "b"], "bar".startswith gives true through its second entry. An empty
        // list gives false, and entries that are not strings are skipped without an error.
        Array options = arg->isArray() ? *arg->array : Array{*arg};
        for (const auto& o : options) {
            if (!o.isString()) continue;
            const std::string& p = o.string;
            // The size test must come first: for endswith, `s.size() - p.size()` would wrap around
            // if the option were longer than the text. An empty option matches any text.
            if (p.size() <= s.size() &&
                (starts ? s.compare(0, p.size(), p) == 0 : s.compare(s.size() - p.size(), p.size(), p) == 0)) {
                return Value::of(true);
            }
        }
        return Value::of(false);
    });
}

Value stripMethod(const Value& object, const std::string& name) {
    // Each one-sided name switches off the opposite side, so plain "strip" leaves both flags true.
    const bool left = name != "rstrip", right = name != "lstrip";
    return bind([s = object.string, left, right](const Arguments& a) {
        return Value::of(strip(s, a.get(0, "chars"), left, right));
    });
}

Value splitMethod(const Value& object, const std::string&) {
    return bind([s = object.string](const Arguments& a) {
        const Value* max = a.get(1, "maxsplit");
        // A missing maxsplit is passed on as -1, and a missing separator as a null pointer, so
        // splitString has to cope with both.
        return splitString(s, a.get(0, "sep"), max ? toInt(*max, 0, "maxsplit") : -1, 0);
    });
}

// Cuts the text at \n, \r and \r\n, leaving the line ends out of the results. An empty line in the
// middle is kept, but a final line end adds no extra entry: "a\r\n\nb\n" gives "a", "" and "b".
Value splitLines(const Value& object, const std::string&) {
    return bind([s = object.string](const Arguments&) {
        Array lines;
        std::size_t start = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' || s[i] == '\r') {
                lines.push_back(Value::of(s.substr(start, i - start)));
                // Skips the \n of a \r\n pair; otherwise the pair would count as two line ends and
                // add an empty line.
                if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                start = i + 1;
            }
        }
        // Adds the last line when the text does not end in a line end. An empty text therefore
        // gives an empty list.
        if (start < s.size()) lines.push_back(Value::of(s.substr(start)));
        return Value::of(std::move(lines));
    });
}

Value replaceMethod(const Value& object, const std::string&) {
    return bind([s = object.string](const Arguments& a) {
        const Value* from = a.get(0, "old");
        const Value* to = a.get(1, "new");
        const Value* count = a.get(2, "count");
        if (!from || !to) throw TemplateError("replace needs two arguments", 0);
        // Both arguments are turned into display text first, so numbers can be passed as well as
        // strings. A missing count is handed on as -1.
        return Value::of(
            replaceString(s, toDisplayString(*from), toDisplayString(*to), count ? toInt(*count, 0, "count") : -1, 0));
    });
}

Value caseMethod(const Value& object, const std::string& name) {
    return bind([s = object.string, name](const Arguments&) {
        if (name == "upper") return Value::of(text::toUpper(s));
        if (name == "lower") return Value::of(text::toLower(s));
        // Reached by "title" and "capitalize", the two other names the table maps here; the flag
        // tells titleCase which of them was asked for.
        return Value::of(titleCase(s, name == "capitalize"));
    });
}

Value findOrCount(const Value& object, const std::string& name) {
    const bool find = name == "find";
    return bind([s = object.string, find](const Arguments& a) {
        const Value* sub = a.get(0, "sub");
        if (!sub || !sub->isString()) throw TemplateError("find/count needs a string", 0);
        if (find) {
            auto pos = s.find(sub->string);
            if (pos == std::string::npos) return Value::of(std::int64_t{-1});
            // The search works on bytes, but templates count characters, so the text before the
            // match is decoded and its code points counted. In "naïve" the "v" is at byte 4, since
            // "ï" takes two bytes, and the result is 3.
            return Value::of(static_cast<std::int64_t>(codePoints(s.substr(0, pos)).size()));
        }
        // An empty needle matches before each character and once at the end, so "abc" gives 4. It
        // needs its own case because the loop below would never advance with a step of zero.
        if (sub->string.empty()) return Value::of(static_cast<std::int64_t>(codePoints(s).size() + 1));
        std::int64_t n = 0;
        // Continues after the end of each match, so overlapping matches are not counted: "aa"
        // occurs once in "aaa".
        for (auto pos = s.find(sub->string); pos != std::string::npos;
             pos = s.find(sub->string, pos + sub->string.size()))
            ++n;
        return Value::of(n);
    });
}

Value joinMethod(const Value& object, const std::string&) {
    return bind([s = object.string](const Arguments& a) {
        const Value* items = a.get(0, "iterable");
        std::string out;
        if (items) {
            bool first = true;
            for (const auto& e : iterate(*items, 0)) {
                if (!first) out += s;
                first = false;
                out += toDisplayString(e);
                // Checked after each item rather than once at the end, so that a huge result is
                // stopped while it is still growing.
                checkTextSize(out.size(), 0);
            }
        }
        return Value::of(std::move(out));
    });
}

// str.format with {}, {0} and {name} fields and {{ }} escapes.
Value formatMethod(const Value& object, const std::string&) {
    return bind([s = object.string](const Arguments& a) {
        std::string out;
        std::size_t next = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // The doubled braces are tested before a field is opened; otherwise "{{" would be read
            // as the start of a field. A lone "}" falls through to the last branch and is copied
            // as it is.
            if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
                out.push_back('{');
                ++i;
            } else if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
                out.push_back('}');
                ++i;
            } else if (s[i] == '{') {
                auto close = s.find('}', i);
                if (close == std::string::npos) throw TemplateError("unmatched '{' in format string", 0);
                // The field is the text between the braces, taken whole. A field such as "a.b" is
                // looked up under that full name, with no attribute access or format
                // specification.
                std::string field = s.substr(i + 1, close - i - 1);
                const Value* v = nullptr;
                if (field.empty()) {
                    // Empty fields take the positional arguments in turn. Numbered fields leave
                    // this counter alone, so "{} {1} {}" uses arguments 0, 1 and 1.
                    v = next < a.positional.size() ? &a.positional[next] : nullptr;
                    ++next;
                } else if (std::all_of(field.begin(), field.end(), ::isdigit)) {
                    std::size_t index = std::stoul(field);
                    v = index < a.positional.size() ? &a.positional[index] : nullptr;
                } else {
                    // No argument list is long enough to have this position, so the field can be
                    // matched by its name alone.
                    v = a.get(static_cast<std::size_t>(-1), field);
                }
                if (!v) throw TemplateError("format field '{" + field + "}' has no argument", 0);
                out += toDisplayString(*v);
                // Moves to the closing brace; the loop's own increment then steps past it.
                i = close;
            } else {
                out.push_back(s[i]);
            }
        }
        return Value::of(std::move(out));
    });
}

// isdigit, isalpha, isspace, isupper, islower.
Value classMethod(const Value& object, const std::string& name) {
    return bind([s = object.string, name](const Arguments&) {
        auto cps = codePoints(s);
        // An empty text fails each of these tests, although the loop below would find nothing in
        // it to object to.
        if (cps.empty()) return Value::of(false);
        bool cased = false;
        for (char32_t c : cps) {
            auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
            if (name == "isdigit" && cat != UTF8PROC_CATEGORY_ND) return Value::of(false);
            // Relies on utf8proc numbering its letter categories in one unbroken run, from
            // uppercase (LU) to other letters (LO).
            if (name == "isalpha" && !(cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO))
                return Value::of(false);
            if (name == "isspace" && !isPySpace(c)) return Value::of(false);
            // For the two case tests, just a letter of the opposite case rules the text out;
            // digits and punctuation are ignored. The text must still contain a cased letter,
            // which `cased` records: "A1" is upper, "123" is neither upper nor lower.
            if (name == "isupper" && cat == UTF8PROC_CATEGORY_LL) return Value::of(false);
            if (name == "islower" && cat == UTF8PROC_CATEGORY_LU) return Value::of(false);
            cased = cased || cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL;
        }
        if (name == "isupper" || name == "islower") return Value::of(cased);
        return Value::of(true);
    });
}

const MethodTable& stringMethods() {
    // Built on the first call and shared from then on. The keys are string views, which is sound
    // because they point at literals that live as long as the program; a key made at run time
    // would dangle.
    static const MethodTable table = {
        {"startswith", startsOrEndsWith},
        {"endswith", startsOrEndsWith},
        {"strip", stripMethod},
        {"lstrip", stripMethod},
        {"rstrip", stripMethod},
        {"split", splitMethod},
        {"splitlines", splitLines},
        {"replace", replaceMethod},
        {"upper", caseMethod},
        {"lower", caseMethod},
        {"title", caseMethod},
        {"capitalize", caseMethod},
        {"find", findOrCount},
        {"count", findOrCount},
        {"join", joinMethod},
        {"format", formatMethod},
        {"isdigit", classMethod},
        {"isalpha", classMethod},
        {"isspace", classMethod},
        {"isupper", classMethod},
        {"islower", classMethod},
    };
    return table;
}

// ---- Maps ----

Value itemsMethod(const Value& object, const std::string&) {
    return bind([o = object.object](const Arguments&) {
        Array out;
        // Each entry becomes a list of two, [key, value], which a loop with two targets can
        // unpack. The outer list is new, so adding to it does not change the map.
        for (const auto& [k, v] : o->items) out.push_back(Value::of(Array{Value::of(k), v}));
        return Value::of(std::move(out));
    });
}

Value keysMethod(const Value& object, const std::string&) {
    return bind([o = object.object](const Arguments&) {
        Array out;
        for (const auto& [k, v] : o->items) out.push_back(Value::of(k));
        return Value::of(std::move(out));
    });
}

Value valuesMethod(const Value& object, const std::string&) {
    return bind([o = object.object](const Arguments&) {
        Array out;
        for (const auto& [k, v] : o->items) out.push_back(v);
        return Value::of(std::move(out));
    });
}

Value getMethod(const Value& object, const std::string&) {
    return bind([o = object.object](const Arguments& a) {
        const Value* key = a.get(0, "key");
        const Value* fallback = a.get(1, "default");
        // A key that is missing or not a string is treated like one that is not in the map: the
        // result is the default, or none if no default was given.
        if (key && key->isString()) {
            if (const Value* v = o->find(key->string)) return *v;
        }
        return fallback ? *fallback : Value::none();
    });
}

const MethodTable& objectMethods() {
    static const MethodTable table = {
        {"items", itemsMethod}, {"keys", keysMethod}, {"values", valuesMethod}, {"get", getMethod}};
    return table;
}

// ---- Lists ----

Value appendMethod(const Value& object, const std::string&) {
    // Captures the whole Value and not just its array pointer, because the check for
    // self-containment compares against the list as a Value.
    return bind([list = object](const Arguments& a) {
        if (a.positional.empty()) return Value::none();
        // Refuses a value that is this list or has it somewhere inside. Such a cycle would keep
        // code that walks nested values, such as printing or comparing, from ending.
        if (holds(a.positional[0], list)) throw TemplateError("cannot append a list to itself", 0);
        list.array->push_back(a.positional[0]);
        return Value::none();
    });
}

Value popMethod(const Value& object, const std::string&) {
    return bind([arr = object.array](const Arguments& a) {
        if (arr->empty()) throw TemplateError("pop from empty list", 0);
        std::int64_t index = a.positional.empty() ? -1 : toInt(a.positional[0], 0, "index");
        auto n = static_cast<std::int64_t>(arr->size());
        // Negative positions count from the end. With 3 items, -1 becomes 2 and -3 becomes 0,
        // while -4 becomes -1 and is rejected by the range check below. The default of -1
        // therefore takes the last item.
        if (index < 0) index += n;
        if (index < 0 || index >= n) throw TemplateError("pop index out of range", 0);
        // The item is copied out before the erase, which would invalidate a reference into the
        // array.
        Value v = (*arr)[static_cast<std::size_t>(index)];
        arr->erase(arr->begin() + index);
        return v;
    });
}

Value indexMethod(const Value& object, const std::string&) {
    return bind([arr = object.array](const Arguments& a) {
        for (std::size_t i = 0; i < arr->size(); ++i) {
            // Returns the position of the first equal item. A call without an argument matches
            // nothing and ends in the same error as a value that is not found.
            if (!a.positional.empty() && valuesEqual((*arr)[i], a.positional[0]))
                return Value::of(static_cast<std::int64_t>(i));
        }
        throw TemplateError("value is not in list", 0);
    });
}

const MethodTable& arrayMethods() {
    static const MethodTable table = {{"append", appendMethod}, {"pop", popMethod}, {"index", indexMethod}};
    return table;
}

}  // namespace

// Chooses the table by the kind of the value and binds the method found there to it. Other kinds
// and unknown names give a default-constructed Value rather than an error, so the caller decides
// what a missing method means. The name is passed on because several names share one maker.
Value method(const Value& object, const std::string& name) {
    const MethodTable* table = object.isString()   ? &stringMethods()
                               : object.isObject() ? &objectMethods()
                               : object.isArray()  ? &arrayMethods()
                                                   : nullptr;
    if (table == nullptr) return Value();
    const auto found = table->find(name);
    return found == table->end() ? Value() : found->second(object, name);
}

}  // namespace brevon::jinja::internal
