// How the terminal's status lines are fitted to its width, and where the
// redraw finds the lines it drew before a resize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"

namespace {

struct TShown {
    bool Graphic;
    bool Rate;
    bool Bytes;
};

TShown PartsOf(const std::string& line)
{
    return {line.find('[') != std::string::npos, line.find("B/s") != std::string::npos,
            line.find("/62592 B") != std::string::npos};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "NN%  " somewhere in the line.
bool HasPercentage(const std::string& line)
{
    for (std::size_t at = line.find("%  "); at != std::string::npos; at = line.find("%  ", at + 1))
        if (at > 0 && IsDigit(line[at - 1]))
            return true;
    return false;
}

// The line ends in "M:SS left".
bool EndsWithTimeLeft(const std::string& line)
{
    const std::string tail = " left";
    if (!line.ends_with(tail) || line.size() < tail.size() + 4)
        return false;
    const std::size_t end = line.size() - tail.size();
    return IsDigit(line[end - 1]) && IsDigit(line[end - 2]) && line[end - 3] == ':' && IsDigit(line[end - 4]);
}

// At every width the line fits, keeps the percentage and the time left, and
// gives up its parts in one order: the graphic first, then the rate, then the
// bytes. A wider terminal never shows less.
TEST(ProgressLineLayout, KeepsItsNumbersAtEveryWidth)
{
    const std::vector<TProgressFigures> figures = {
        {31296, 62592, 940.0},      // 50 %, 0:33 left
        {62592, 62592, 54321.0},    // done, kB/s
        {128, 62592, 12.5},         // a slow start: a long time left
    };
    for (const TProgressFigures& f : figures) {
        TShown before{false, false, false};
        for (std::size_t columns = 16; columns <= 120; ++columns) {
            for (const std::string label : {"", "ttyUSB0  "}) {
                const std::string line = ProgressLine(label, f, columns);
                SCOPED_TRACE(std::to_string(columns) + " columns: '" + line + "'");
                EXPECT_LE(Utf8Length(line), columns);
                EXPECT_TRUE(HasPercentage(line));
                EXPECT_TRUE(EndsWithTimeLeft(line));
                const TShown shown = PartsOf(line);
                EXPECT_TRUE(!shown.Graphic || shown.Rate);
                EXPECT_TRUE(!shown.Rate || shown.Bytes);
                if (label[0] != '\0') {
                    if (shown.Bytes) {   // room for more than the two numbers: the name is whole
                        EXPECT_EQ(line.rfind(label, 0), 0u);
                    }
                    if (columns >= 40) {
                        EXPECT_TRUE(shown.Bytes);
                    }
                    continue;
                }
                EXPECT_TRUE(shown.Graphic || !before.Graphic);
                EXPECT_TRUE(shown.Rate || !before.Rate);
                EXPECT_TRUE(shown.Bytes || !before.Bytes);
                before = shown;
            }
        }
        EXPECT_TRUE(before.Graphic && before.Rate && before.Bytes) << "all of it at 120 columns";
    }
}

TEST(ProgressLineLayout, WholeAtEightyColumnsAndNarrowedStepByStep)
{
    const TProgressFigures half{31296, 62592, 940.0};
    struct TCase {
        std::size_t Columns;
        std::string Line;
    };
    for (const TCase& c : std::vector<TCase>{
             {77, "sim1  [############............]  50%  31296/62592 B  940 B/s  0:33 left"},
             {60, "sim1  [######......]  50%  31296/62592 B  940 B/s  0:33 left"},
             {52, "sim1   50%  31296/62592 B  940 B/s  0:33 left"},
             {40, "sim1   50%  31296/62592 B  0:33 left"},
             {25, "sim1   50%  0:33 left"},
             // The name gives way before the numbers do.
             {18, "s\u2026  50%  0:33 left"},
             {15, " 50%  0:33 left"},
             {10, " 50%  0:33"},
         })
        EXPECT_EQ(ProgressLine("sim1  ", half, c.Columns), c.Line) << c.Columns << " columns";
}

TEST(ContactLineLayout, CountsAndTimeLeftInFewerWords)
{
    struct TCase {
        std::size_t Columns;
        std::string Line;
    };
    for (const TCase& c : std::vector<TCase>{
             {80, "no answer yet: attempt 312 of 1000, 1:16 left"},
             {40, "attempt 312 of 1000, 1:16 left"},
             {25, "312/1000, 1:16 left"},
             {12, "1:16 left"},
         })
        EXPECT_EQ(ContactLine("", 312, 1000, 75.8, c.Columns), c.Line) << c.Columns << " columns";
    EXPECT_EQ(ContactLine("sim1  ", 2, 1000, 109.9, 77), "sim1  no answer yet: attempt 2 of 1000, 1:50 left");
}

// The cursor rests at the end of the last line drawn; a terminal that has
// become narrower since has wrapped each line into as many rows as it needs.
TEST(RedrawAfterResize, FindsTheFirstRowOfTheLinesDrawn)
{
    struct TCase {
        std::vector<std::size_t> Lengths;
        std::size_t Width;
        std::size_t Above;
    };
    for (const TCase& c : std::vector<TCase>{
             {{}, 80, 0},
             {{66}, 80, 0},
             {{66, 66, 20}, 80, 2},
             {{66}, 30, 2},
             {{66, 66}, 50, 3},
             {{60}, 30, 1},        // fills its second row exactly: the cursor stays on it
             {{0, 45}, 30, 2},     // an empty line still takes its row
             {{66, 10}, 100, 1},   // wider: nothing wraps
         })
        EXPECT_EQ(RowsAboveCursor(c.Lengths, c.Width), c.Above) << c.Width << " columns";
}

} // namespace
