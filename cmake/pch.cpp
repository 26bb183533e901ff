// Host of a precompiled header group: compiles nothing of its own.
