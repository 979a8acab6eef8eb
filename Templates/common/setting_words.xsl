<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings in words, read from their descriptions
     (setting_descriptions.xsl): a section's title, a setting's description,
     label and value as a person reads them, and the key as a hint for
     administrators. The settings fields (setting_fields.xsl), the caller's
     own options and rights (status.xsl) and the configuration overview use
     these. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:include href="setting_descriptions.xsl"/>

  <!-- What each setting means (setting_descriptions.xsl), as nodes. -->
  <xsl:variable name="qm-described" select="exsl:node-set($qm-setting-description-tree)"/>

  <!-- The languages the page lists (its Language elements) as the options
       of a setting of kind "language". -->
  <xsl:variable name="qm-language-tree">
    <xsl:for-each select="/root/Language">
      <option value="{Code}"><xsl:value-of select="Name"/></option>
    </xsl:for-each>
  </xsl:variable>
  <xsl:variable name="qm-language-options" select="exsl:node-set($qm-language-tree)/option"/>

  <!-- The domains the page lists (Domains/Domain) by name, stored by their
       number, as the options of a setting of kind "domain". -->
  <xsl:variable name="qm-domain-tree">
    <option value="0">[$None$]</option>
    <xsl:for-each select="/root/Domains/Domain">
      <option value="{@id}"><xsl:value-of select="Name"/></option>
    </xsl:for-each>
  </xsl:variable>
  <xsl:variable name="qm-domain-options" select="exsl:node-set($qm-domain-tree)/option"/>

  <!-- Whether the caller administers: only he reads settings' keys. -->
  <xsl:variable name="qm-shows-keys" select="/root/Access/IsAdmin = '1' or /root/Access/IsGlobalAdmin = '1'"/>

  <!-- A copy of the description of setting "name" of section "section":
       the section's own, else the shared one the section names; nothing
       without description. Read it with exsl:node-set(...)/*. -->
  <xsl:template name="qm-setting-description">
    <xsl:param name="section"/>
    <xsl:param name="name"/>
    <xsl:variable name="in" select="$qm-described/section[@name = $section]"/>
    <xsl:variable name="own" select="$in/setting[@name = $name]"/>
    <xsl:copy-of select="$own | $qm-described/shared[not($own)][@name = $name][contains(concat(' ', $in/@shared, ' '), concat(' ', $name, ' '))]"/>
  </xsl:template>

  <!-- The section's title (context: a Settings element); its name when
       it has none. -->
  <xsl:template name="qm-section-title">
    <xsl:variable name="type" select="string(@type)"/>
    <xsl:variable name="title" select="$qm-described/section[@name = $type]/@label"/>
    <xsl:choose>
      <xsl:when test="$title"><xsl:value-of select="$title"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$type"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The setting's label in words (context: the Setting), or its bare
       name without description. A caller who does not administer reads
       the settings as his own: by their "own" label where they have one. -->
  <xsl:template name="qm-setting-label">
    <xsl:param name="d"/>
    <xsl:choose>
      <xsl:when test="$d/@own and not($qm-shows-keys)"><xsl:value-of select="$d/@own"/></xsl:when>
      <xsl:when test="$d/@label"><xsl:value-of select="$d/@label"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="Name"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The setting's key, for administrators who use it with SQL and
       XML-RPC (context: the Setting); nothing for anyone else. -->
  <xsl:template name="qm-setting-key">
    <xsl:if test="$qm-shows-keys">
      <code class="qm-setting-key"><xsl:value-of select="Name"/></code>
    </xsl:if>
  </xsl:template>

  <!-- What a number may be, from its description: "(min-max)" or
       "(at least min)"; nothing without a lower bound. -->
  <xsl:template name="qm-setting-range">
    <xsl:param name="d"/>
    <xsl:choose>
      <xsl:when test="$d/@min and $d/@max">
        <span class="qm-range"><xsl:value-of select="concat('(', $d/@min, '&#8211;', $d/@max, ')')"/></span>
      </xsl:when>
      <xsl:when test="$d/@min">
        <span class="qm-range">(<xsl:text>[$at least$] </xsl:text><xsl:value-of select="$d/@min"/>)</span>
      </xsl:when>
    </xsl:choose>
  </xsl:template>

  <!-- A number's unit as it reads after the value: its form for one
       after exactly 1 (the descriptions' units list), else as described. -->
  <xsl:template name="qm-setting-unit">
    <xsl:param name="d"/>
    <xsl:param name="value"/>
    <xsl:variable name="one" select="$qm-described/units/unit[@many = $d/@unit]/@one"/>
    <xsl:choose>
      <xsl:when test="normalize-space($value) = '1' and $one"><xsl:value-of select="$one"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$d/@unit"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A stored value as a person reads it: a switch as yes or no, a
       choice by its words, a language or a domain by its name (a number
       no domain has, with a word that says so), a number with its unit;
       a secret is never shown. A value without description stays as
       stored. -->
  <xsl:template name="qm-setting-words">
    <xsl:param name="d"/>
    <xsl:param name="value"/>
    <xsl:variable name="kind" select="string($d/@kind)"/>
    <xsl:choose>
      <xsl:when test="$kind = 'password'">
        <xsl:if test="$value != ''">********</xsl:if>
      </xsl:when>
      <xsl:when test="$kind = 'flag'">
        <xsl:choose>
          <xsl:when test="translate(substring($value, 1, 1), 'y', 'Y') = 'Y' or substring($value, 1, 1) = '1'">[$Yes$]</xsl:when>
          <xsl:otherwise>[$No$]</xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:when test="$kind = 'choice' or $kind = 'language' or $kind = 'domain'">
        <xsl:variable name="options" select="$d/option | $qm-described/choices[@id = $d/@choices]/option | $qm-language-options[$kind = 'language'] | $qm-domain-options[$kind = 'domain']"/>
        <xsl:choose>
          <xsl:when test="$options[@value = $value]"><xsl:value-of select="$options[@value = $value][1]"/></xsl:when>
          <xsl:otherwise>
            <xsl:value-of select="$value"/>
            <xsl:if test="$kind = 'domain'"> ([$no longer a domain$])</xsl:if>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:when test="$kind = 'number' and $value != '' and $d/@unit">
        <xsl:value-of select="$value"/>
        <xsl:text> </xsl:text>
        <xsl:call-template name="qm-setting-unit">
          <xsl:with-param name="d" select="$d"/>
          <xsl:with-param name="value" select="$value"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$value"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
