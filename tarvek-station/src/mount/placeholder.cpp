// Keeps the target non-empty until its first module lands.
