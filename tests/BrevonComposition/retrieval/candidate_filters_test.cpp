/*
 * Table-driven checks of two pure functions that judge retrieval candidates: isBibliography
 * decides from a text's opening whether it is a reference rather than prose, and sourceWeight maps
 * a source name to a ranking factor. Rows come in pairs that sit just inside and just outside a
 * limit, so a shifted limit or a loosened pattern fails a named row. The helpers supply padding of
 * known length, one counted in plain letters and one in characters built from several code points.
 */
#include "BrevonComposition/retrieval/candidate_filters.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::retrieval {
namespace {

// The padding holds no digit, blank or marker, so it moves the text behind it without matching a
// rule itself.
std::string filler(std::size_t characters) { return std::string(characters, 'w'); }

// `count` characters of two code points each.
std::string accented(std::size_t count) {
    // Each character is a letter plus a combining accent, so accented(150) is 150 characters but
    // 300 code points; counting code points or bytes would give different prefixes.
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += "e\u0301";
    return s;
}

TEST(CandidateFiltersTest, RecognisesBibliographyByItsOpening) {
    struct Case {
        const char* name;
        std::string text;
        bool bibliography;
    };
    // The marker rows trace the limit of 200: "Retrieved from" has 14 characters, so after 186
    // letters it ends at 200 and counts, while after 187 its last letter falls outside. With
    // accents, 7 + 380 + 7 characters put the second year's end at 394, inside 400, although that
    // is 774 code points.
    const Case cases[] = {
        {"author-year reference", "Marlowe, T. R. (1973) Notes on the general strike\u2026", true},
        {"author and year in prose", "Marlowe wrote in 1973 that\u2026", false},
        {"author-year beyond 80 characters", filler(70) + " Marlowe, T. R. (1973) Notes", false},
        {"numbered reference with full stop", "12. Dunmore, R.", true},
        {"numbered reference without full stop", "3 Halvard.", true},
        {"year opening a sentence", "1989 saw the fall of the Wall", false},
        {"four digits are no note number", "1989. Dunmore, R.", false},
        {"marker within 200", filler(150) + " Retrieved from the archive", true},
        {"marker at 250", filler(250) + " Retrieved from the archive", false},
        {"marker ending at character 200", filler(186) + "Retrieved from", true},
        {"marker cut by the 200 prefix", filler(187) + "Retrieved from", false},
        {"full transcript marker", "Speech. Full transcript: below", true},
        {"available at with colon", "See Available at: the library", true},
        {"available at with blank", "Available at the library", true},
        {"available at without blank", "Available atoms", false},
        {"markers are case-sensitive", "retrieved from the archive", false},
        {"access date", "Some page. Accessed March 3, 2021.", true},
        {"access date needs a digit", "Accessed March third", false},
        {"one web address", "See http://example.org for more", false},
        {"two web addresses", "See http://a.org and https://b.org", true},
        {"second address beyond 300", "http://a.org " + filler(300) + " http://b.org", false},
        {"two years", "(1968) a strike and later (1970) another", true},
        {"look-alike digits", "(2OO1) a strike and later (1999) another", true},
        {"one year", "(1848) the revolutions", false},
        {"year and approximate year", "(1848) and then (c. 1850)", false},
        {"year range", "(1848\u20131850)", false},
        {"opening outside 19, 20, 2O, 2o", "(1848) and (1768)", false},
        {"second year beyond 400", "(1968) " + filler(400) + " (1970)", false},
        {"leading blank lines are trimmed", "\n\n   \n12. Dunmore, R.", true},
        {"plain prose", "The general strike closed the textile mills in 1926.", false},
        // Prefixes count user-perceived characters: 150 characters of two code points keep the marker inside
        // the first 200, and the second year inside the first 400.
        {"marker after multi-code-point characters", accented(150) + " Retrieved from x", true},
        {"second year after multi-code-point characters", "(1968) " + accented(380) + " (1970)", true},
        {"a closing parenthesis with a mark is another character", "(1968) then (1970)\u0301", false},
    };
    for (const Case& c : cases) {
        // The trace puts the row's name into a failure message, and EXPECT lets the remaining rows
        // run after one fails.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBibliography(c.text), c.bibliography);
    }
}

TEST(CandidateFiltersTest, SourceWeightsMatchExactly) {
    struct Case {
        const char* source;
        float weight;
    };
    // A different case or a trailing blank gives the neutral 1.0, as does the empty name. The two
    // encyclopedia names share a beginning but weigh 1.3 and 1.1, so matching by prefix would fail
    // here.
    const Case cases[] = {
        {"encyclopedia-of-protest-timeline", 1.3f},
        {"encyclopedia-of-protest", 1.1f},
        {"nvdatabase", 1.15f},
        {"nv-database", 1.15f},
        {"case-studies", 1.1f},
        {"Case-Studies", 1.0f},
        {"scanned-pdfs", 1.0f},
        {"curated-zines", 0.95f},
        {"activist-pretraining", 1.0f},
        {"", 1.0f},
        {"case-studies ", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(sourceWeight(c.source), c.weight);  // the nearest float, exactly
    }
    // Rounding the double 1.3 to float must give the same value as the literal 1.3f used in the
    // table.
    EXPECT_EQ(sourceWeight("encyclopedia-of-protest-timeline"), static_cast<float>(1.3));
}

}  // namespace
}  // namespace brevon::retrieval
