"""Sylvex: fast native XML element trees."""
