"""Path queries over element trees."""
