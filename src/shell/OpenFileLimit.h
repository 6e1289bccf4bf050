#pragma once
// Every session holds one open file; the soft limit most systems start a
// service with (1024) would cap the server far below what it can serve.

namespace quillmark {

class ObjectTrace;

// Raises the soft limit of open files to the hard limit and traces the
// figure (level 1). A limit that cannot be raised is traced and kept.
void RaiseOpenFileLimit(const ObjectTrace& trace);

}  // namespace quillmark
