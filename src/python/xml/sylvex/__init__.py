"""Sylvex: fast native XML element trees."""

__version__ = "0.2.0"
