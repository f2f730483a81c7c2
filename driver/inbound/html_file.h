// Converting an HTML body file into a text file for a fax submission.
#pragma once

#include <functional>
#include <string_view>

namespace inbound {

// Converts the file at input_path as HtmlToText would convert the whole of
// it, and writes the result to output_path, with no terminator or final
// line break. The text converted is the file's bytes up to the first NUL.
// Trace lines go to `trace`, one call per line.
//
// Returns
//    1  text was written to output_path;
//    0  nothing was left after the conversion; output_path was made and
//       removed again, so it no longer exists;
//   -1  failure, as follows:
//   - the input cannot be opened (for reading, exclusively): traces
//     "can't open infile"; output_path is not touched;
//   - the input is empty or its first read fails: no trace line,
//     output_path is not touched;
//   - the output cannot be created (exclusively; an existing file is
//     emptied): traces "outfile is", the path, "outfile open failed";
//   - a later read, or writing or closing the output, fails: the output is
//     removed, so no half-written file is left behind.
// The input file is never removed here; both files are closed on every path.
//
// Memory and time: the body is read, scanned and written in blocks of a
// fixed size, so a few MiB serve whatever its size, and the time grows in
// step with it.
int ConvertHtmlFile(std::string_view input_path, std::string_view output_path,
                    const std::function<void(std::string_view)>& trace);

}  // namespace inbound
