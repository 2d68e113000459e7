// ESLint over the interface, its tests and scripts: the recommended rules of
// ESLint and typescript-eslint, which find faults. Layout is Prettier's
// (.prettierrc.json); `make check-format` runs both.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  // `const { dropped, ...rest } = x` is how a copy without a member is made.
  { rules: { '@typescript-eslint/no-unused-vars': ['error', { ignoreRestSiblings: true }] } },
  { files: ['src/**'], languageOptions: { globals: globals.browser } },
  // The browser tests run callbacks inside the page as well.
  {
    files: ['e2e/**', 'scripts/**', 'test/**', 'bench/**', '*.config.*'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
