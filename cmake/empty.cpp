// Intentionally empty: stands in for a module folder without sources.
