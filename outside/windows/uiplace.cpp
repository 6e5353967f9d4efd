// Keeps the window system library non-empty while its modules are added.
