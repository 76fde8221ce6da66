"""What the learner sees of a Forage board, and where: int32 rows of cells
(x, y), the board's width and height first, then the foragers, the hunters
and the food in the order of the game's lists, (0, 0) where a list has
fewer. forage.py writes it inside the game, policy.py reads it in the
learner."""

FORAGERS, HUNTERS, FOOD = 4, 8, 6
ROWS = {"foragers": slice(1, 1 + FORAGERS), "hunters": slice(1 + FORAGERS, 1 + FORAGERS + HUNTERS),
        "food": slice(1 + FORAGERS + HUNTERS, 1 + FORAGERS + HUNTERS + FOOD)}
CELLS = 1 + FORAGERS + HUNTERS + FOOD
