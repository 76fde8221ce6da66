"""The farm's one error type."""


class FarmError(Exception):
    """A mistake in what the farm was asked to do, said in one line."""
