// The end of an output file, mended before a run appends to it.
#ifndef JX_HOST_OUTPUT_FILE_END_H
#define JX_HOST_OUTPUT_FILE_END_H

#include <string>

namespace jx::host {

// Mends the end of the regular file open as fd (for reading and writing),
// which the caller holds the lock of, so that the run's first line starts on
// a line of its own. A last line without a line end is cut when it is a line
// of jx-host's that a run left unfinished: it starts as jx-host's lines do,
// with [ or {, and its JSON breaks off at the file's end. Any other such line
// is another writer's and is kept; a line end goes after it. *done says in
// one phrase what the repair did, empty when the file is empty or ends in a
// line end. The offset of fd is kept. 0, or -1 with errno set.
int mend_file_end(int fd, std::string *done);

}  // namespace jx::host

#endif
