#pragma once
// Per-instance editor state beyond the fields every instance carries.

namespace loom {

struct EditorState {};

} // namespace loom
