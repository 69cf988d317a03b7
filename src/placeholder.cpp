// Defines one zero-initialised integer that is private to its translation unit.
static int agent_core_placeholder = 0;
