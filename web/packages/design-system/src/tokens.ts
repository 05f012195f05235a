// Plain-value copies of the main design tokens, for code that draws outside the
// style sheet (icons, generated artwork). styles/tokens.css is the reference.

export const colors = {
  amber: {
    100: '#fef3c7',
    200: '#fde68a',
    400: '#fbbf24',
    500: '#f59e0b',
    700: '#b45309',
    800: '#92400e',
    900: '#78350f',
  },
  zinc: {
    50: '#fafafa',
    100: '#f4f4f5',
    200: '#e4e4e7',
    300: '#d4d4d8',
    400: '#a1a1aa',
    500: '#71717a',
    600: '#52525b',
    700: '#3f3f46',
    800: '#27272a',
    900: '#18181b',
    950: '#09090b',
  },
  orange: { 500: '#c04a00' },
  emerald: { 500: '#10b981' },
  blue: { 500: '#3b82f6' },
  red: { 500: '#ef4444' },
} as const;

// Hex stand-ins for the OKLCH dark theme, for renderers without OKLCH.
export const darkTheme = {
  bg: colors.zinc[900],
  bgSecondary: colors.zinc[950],
  textPrimary: colors.zinc[50],
  textSecondary: colors.zinc[300],
  textTertiary: colors.zinc[400],
  border: colors.zinc[800],
  accent: colors.orange[500],
} as const;

export const spacing = {
  '2xs': 4,
  xs: 6,
  sm: 12,
  md: 18,
  lg: 24,
  xl: 36,
  '2xl': 48,
  '3xl': 64,
  '4xl': 96,
} as const;

export const typography = {
  fontFamily: 'ui-monospace, Menlo, Monaco, Consolas, SFMono-Regular, monospace',
  fontWeight: {
    normal: 400,
    medium: 500,
    semibold: 600,
    bold: 700,
  },
} as const;

export const borders = {
  width: 2,
  widthThin: 1,
  radiusSm: 4,
  radius: 6,
  radiusLg: 8,
  radiusXl: 12,
  radiusPill: 999,
  focusRingSize: 2,
  focusOffset: 2,
} as const;

// Hard offset shadows: no blur, no spread.
export const shadows = {
  offset: { sm: 2, md: 4, lg: 6 },
  card: { x: 2, y: 2 },
  button: { x: 4, y: 4 },
  lg: { x: 6, y: 6 },
} as const;

export const animation = {
  easing: {
    outUi: 'cubic-bezier(.23, 1, .32, 1)',
    inOutUi: 'cubic-bezier(.77, 0, .175, 1)',
  },
  // Milliseconds.
  duration: {
    fast: 100,
    normal: 200,
    modal: 150,
    slow: 300,
  },
  press: { offset: 2, offsetSm: 1 },
  staggerInterval: 50,
} as const;

// The application's pictogram: a clipboard outline on a rounded grey square.
// Corner radius and padding are fractions of the icon's size.
export const brandIcon = {
  path: 'M16 3h5v20H3V3h5m0-2h8v5H8z',
  viewBox: '0 0 24 24',
  background: { top: '#c8c8c8', bottom: '#a0a0a0' },
  cornerRadius: 0.203125,
  padding: 0.171875,
  stroke: '#262626',
  strokeWidth: 2,
} as const;
