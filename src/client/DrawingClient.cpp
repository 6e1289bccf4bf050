#include "client/DrawingClient.h"

#include "common/Error.h"

namespace quillmark {

// Out of line, so each drawing call keeps only the check inline.
void DrawingClient::NoWriter() {
  throw Error::AbsentObject("the connection has ended: nothing to draw with");
}

}  // namespace quillmark
