/*
 * Measures wrapped text with QTextLayout and shortens what takes too many lines: middleElided()
 * bisects over the number of UTF-16 units to keep, and wrappedLineCount() lays out each candidate
 * that joined() builds.
 */
#include "BrevonServer/Theme/text_fit.h"

#include <QTextLayout>
#include <QTextOption>

namespace brevon::app::theme {
namespace {

// Moves a split position off the middle of a surrogate pair.
qsizetype clampToCharacter(const QString& text, qsizetype position) {
    if (position > 0 && position < text.size() && text.at(position).isLowSurrogate()) --position;
    return position;
}

QString joined(const QString& text, qsizetype kept) {
    // With 10 units and `kept` 5, the head is the first 3 and the tail the last 2.
    const qsizetype head = clampToCharacter(text, (kept + 1) / 2);
    const qsizetype tailStart = clampToCharacter(text, text.size() - kept / 2);
    return text.left(head) + QChar(0x2026) + text.mid(std::max(tailStart, head));
}

}  // namespace

int wrappedLineCount(const QString& text, const QFont& font, qreal width) {
    if (text.isEmpty()) return 1;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        ++lines;
    }
    layout.endLayout();
    return lines;
}

QString middleElided(const QString& text, const QFont& font, qreal width, int maxLines) {
    if (maxLines < 1 || wrappedLineCount(text, font, width) <= maxLines) return text;
    qsizetype low = 0;
    // The whole text is known not to fit. Keeping nothing is never measured, so "…" comes back
    // even where it is too wide itself.
    qsizetype high = text.size() - 1;
    while (low < high) {
        // Rounding up guarantees progress: between 3 and 4 it tries 4, where rounding down would
        // try 3 forever.
        const qsizetype middle = (low + high + 1) / 2;
        if (wrappedLineCount(joined(text, middle), font, width) <= maxLines) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return joined(text, low);
}

TextFit::TextFit(QObject* parent) : QObject(parent) {}

}  // namespace brevon::app::theme
