.pragma library
// A screen that stacks pages of its own (or holds a mark) answers back itself through `back()`:
// true when it closed something, so the shell leaves the screen open.
function screenBack(screen) {
    return !!screen && typeof screen.back === "function" && screen.back() === true;
}
