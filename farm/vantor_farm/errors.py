"""The farm's error types."""


class FarmError(Exception):
    """A mistake in what the farm was asked to do, said in one line."""


class RunsLost(FarmError):
    """The cluster went away mid-run: why, and the tasks of the runs that
    it did not make."""

    def __init__(self, why, not_made):
        super().__init__(why)
        self.not_made = not_made
