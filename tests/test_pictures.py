"""Pictures for the tests that read our icons with other programs."""

from PIL import Image, ImageDraw


def transparent_disc(size=512):
    """A disc and a half-transparent square on a transparent ground whose
    hidden colour is loud, so that any bleeding of it shows."""
    im = Image.new("RGBA", (size, size), (0, 255, 0, 0))
    d = ImageDraw.Draw(im)
    d.ellipse((size // 8, size // 8, size * 7 // 8, size * 7 // 8), fill=(200, 30, 60, 255))
    d.rectangle((size // 3, size // 3, size // 2, size // 2), fill=(20, 20, 200, 128))
    return im


def gradient(w, h):
    """An opaque RGB picture in which every pixel differs from its neighbours."""
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 255) // w, (y * 255) // h, ((x + y) * 3) % 256)
                for y in range(h) for x in range(w)])
    return im
