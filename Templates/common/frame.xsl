<?xml version="1.0" encoding="UTF-8"?>
<!-- Page frame. Three shapes: "full" (header, navigation, content: the main
     frame), "single" (header and content: log-on, log-out, errors) and
     "pane" (content only: the pages shown inside the main frame).
     No inline script or style anywhere, so every page runs under a
     content-security policy of "self". -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <xsl:variable name="qm-token" select="/root/Access/Token"/>
  <xsl:variable name="qm-view" select="/root/Document/URLPARAMETERS/VIEW"/>
  <!-- The browser session's language when it is a plain code, else English. -->
  <xsl:variable name="qm-lang">
    <xsl:variable name="code" select="normalize-space(/root/Access/Language)"/>
    <xsl:choose>
      <xsl:when test="string-length($code) &gt;= 2 and string-length($code) &lt;= 8 and translate($code, 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-', '') = ''">
        <xsl:value-of select="$code"/>
      </xsl:when>
      <xsl:otherwise>en</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="qm-logged-on" select="string(/root/Access/UserID) != '' and string(/root/Access/UserID) != '0'"/>

  <!-- The content-security policy of every page: only this server. -->
  <xsl:variable name="qm-csp">default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'</xsl:variable>

  <xsl:template name="qm-head">
    <xsl:param name="title"/>
    <xsl:param name="scripts"/>
    <head>
      <meta http-equiv="Content-Security-Policy" content="{$qm-csp}"/>
      <meta name="viewport" content="width=device-width, initial-scale=1"/>
      <meta name="referrer" content="same-origin"/>
      <xsl:if test="$qm-token != ''">
        <meta name="qm-token" content="{$qm-token}"/>
      </xsl:if>
      <title><xsl:copy-of select="$title"/> - Quillmere</title>
      <link rel="stylesheet" href="site.css"/>
      <link rel="icon" href="Images/QuillmereLogoSmall.gif"/>
      <script src="site.js" defer="defer"></script>
      <xsl:call-template name="qm-scripts">
        <xsl:with-param name="list" select="normalize-space($scripts)"/>
      </xsl:call-template>
    </head>
  </xsl:template>

  <!-- Extra script files of the page, separated by blanks. -->
  <xsl:template name="qm-scripts">
    <xsl:param name="list"/>
    <xsl:if test="$list != ''">
      <xsl:variable name="first" select="substring-before(concat($list, ' '), ' ')"/>
      <script src="{$first}" defer="defer"></script>
      <xsl:call-template name="qm-scripts">
        <xsl:with-param name="list" select="substring-after($list, ' ')"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template name="qm-page">
    <xsl:param name="title"/>
    <xsl:param name="shape">pane</xsl:param>
    <xsl:param name="scripts"/>
    <html lang="{$qm-lang}">
      <xsl:call-template name="qm-head">
        <xsl:with-param name="title" select="$title"/>
        <xsl:with-param name="scripts" select="$scripts"/>
      </xsl:call-template>
      <body class="qm-{$shape}">
        <a class="qm-skip" href="#qm-content">[$Skip to content$]</a>
        <xsl:if test="$shape != 'pane'">
          <xsl:call-template name="qm-header"/>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="$shape = 'full'">
            <div class="qm-frame">
              <xsl:call-template name="qm-nav"/>
              <main id="qm-content" class="qm-content qm-content-pane" tabindex="-1">
                <xsl:apply-templates select="/root" mode="content"/>
              </main>
            </div>
          </xsl:when>
          <xsl:when test="$shape = 'single'">
            <main id="qm-content" class="qm-narrow" tabindex="-1">
              <h1><xsl:copy-of select="$title"/></h1>
              <xsl:call-template name="qm-messages"/>
              <xsl:apply-templates select="/root" mode="content"/>
            </main>
          </xsl:when>
          <xsl:otherwise>
            <main id="qm-content" class="qm-content" tabindex="-1">
              <h1><xsl:copy-of select="$title"/></h1>
              <xsl:call-template name="qm-messages"/>
              <xsl:apply-templates select="/root" mode="content"/>
            </main>
          </xsl:otherwise>
        </xsl:choose>
        <xsl:if test="$shape != 'pane'">
          <footer class="qm-footer">
            <p>Quillmere <xsl:value-of select="/root/Quillmere/Version"/></p>
          </footer>
        </xsl:if>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="qm-header">
    <header class="qm-header">
      <p class="qm-brand">
        <img src="Quillmere.dll?view=custom_file&amp;type=1" alt="" width="32" height="32"/>
        <span>Quillmere</span>
      </p>
      <xsl:if test="$qm-logged-on">
        <div class="qm-account">
          <span>
            <span class="qm-visually-hidden">[$Signed in as$] </span>
            <xsl:value-of select="/root/Access/Email"/>
          </span>
          <!-- A form, so that signing out needs no script and keeps the token out of the address. -->
          <form method="post" action="Quillmere.dll?view=logout" target="_top">
            <xsl:call-template name="qm-token-field"/>
            <button type="submit" class="qm-button">[$Sign out$]</button>
          </form>
        </div>
      </xsl:if>
    </header>
  </xsl:template>

  <!-- The session's token in every form. -->
  <xsl:template name="qm-token-field">
    <input type="hidden" name="QMToken" value="{$qm-token}"/>
  </xsl:template>

  <!-- An action link: the address with the session's token appended. -->
  <xsl:template name="qm-action-href">
    <xsl:param name="href"/>
    <xsl:value-of select="$href"/>
    <xsl:choose>
      <xsl:when test="contains($href, '?')">&amp;</xsl:when>
      <xsl:otherwise>?</xsl:otherwise>
    </xsl:choose>
    <xsl:text>QMToken=</xsl:text>
    <xsl:value-of select="$qm-token"/>
  </xsl:template>

  <!-- Pages that have nothing of their own show nothing. -->
  <xsl:template match="root" mode="content"/>
</xsl:stylesheet>
