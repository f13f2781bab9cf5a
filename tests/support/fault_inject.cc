// Test-only interposition; wrappers are added here.
