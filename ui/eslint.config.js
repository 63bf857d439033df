// The page's lint: TypeScript's recommended rules and React's rules of hooks,
// checked by `make test` (scripts/check-format).
import js from '@eslint/js'
import globals from 'globals'
import reactHooks from 'eslint-plugin-react-hooks'
import tseslint from 'typescript-eslint'

export default tseslint.config(
  { ignores: ['dist', 'dist-*', 'node_modules', 'coverage'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // A leading underscore names what a destructuring leaves out on purpose.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
      ],
      // Type sizes come from the named scale (src/kit/type_scale.ts), never as
      // a literal size in a class list.
      'no-restricted-syntax': [
        'error',
        ...['Literal[value=/text-\\[(length:)?[0-9.]+(px|r?em)\\]/]', 'TemplateElement[value.raw=/text-\\[(length:)?[0-9.]+(px|r?em)\\]/]'].map(
          (selector) => ({ selector, message: 'Use a named type size (text-body, text-title…) from src/kit/type_scale.ts.' }),
        ),
      ],
    },
  },
)
