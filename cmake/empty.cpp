// The aggregate library needs one source of its own.
